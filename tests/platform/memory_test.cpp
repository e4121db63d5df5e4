// Memory objects: reserve, commit, access, release; shared objects in the
// arena below 512 MB, handed to a child session at the same address.

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include <signal.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support.h"

namespace platformtest {
namespace {

// The named shared memory objects of the system: the files in /dev/shm.
// (Folders there are other tests' temporary desktops.)
std::vector<std::string> SharedMemoryObjects()
{
    std::vector<std::string> vstr;
    struct stat st;
    // A name that disappears between the listing and lstat is left out. lstat looks at a link
    // itself, so a link to a folder still counts as an object.
    for (const std::string &strName : ListDir("/dev/shm"))
        if (lstat(("/dev/shm/" + strName).c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
            vstr.push_back(strName);
    return vstr;
}


const ULONG RESERVE = 0x4000000;   // 64 MiB
const ULONG PAGE = 4096;

class MemoryTest : public LayerTest {};

TEST_F(MemoryTest, ReserveCommitsNothingAndCommitGivesTheObjectsAccess)
{
    PVOID pv = nullptr;
    char *pch;

    ASSERT_EQ(DosAllocMem(&pv, RESERVE, PAG_READ | PAG_WRITE), (APIRET) NO_ERROR);
    pch = (char *) pv;
    // CanRead tells whether the address can be read without ending the test, so a page that must
    // not be accessible can be checked directly.
    EXPECT_FALSE(CanRead(pch)) << "a reserved page must not be accessible";

    ASSERT_EQ(DosSetMem(pch, PAGE, PAG_COMMIT | PAG_DEFAULT), (APIRET) NO_ERROR);
    EXPECT_TRUE(CanRead(pch)) << "committed page not readable";
    EXPECT_TRUE(CanWrite(pch)) << "committed page not writable with PAG_DEFAULT";
    EXPECT_FALSE(CanRead(pch + PAGE)) << "commit reached past its range";
    EXPECT_EQ(pch[1], 0) << "committed pages start zeroed";

    ASSERT_EQ(DosSetMem(pch, PAGE, PAG_DECOMMIT), (APIRET) NO_ERROR);
    EXPECT_FALSE(CanRead(pch)) << "decommitted page still accessible";
    EXPECT_EQ(DosFreeMem(pv), (APIRET) NO_ERROR);
}

TEST_F(MemoryTest, DefaultAccessOfAReadOnlyObjectIsReadOnly)
{
    PVOID pv = nullptr;

    ASSERT_EQ(DosAllocMem(&pv, 2 * PAGE, PAG_READ), (APIRET) NO_ERROR);
    ASSERT_EQ(DosSetMem(pv, PAGE, PAG_COMMIT | PAG_DEFAULT), (APIRET) NO_ERROR);
    EXPECT_TRUE(CanRead(pv));
    EXPECT_FALSE(CanWrite(pv)) << "PAG_DEFAULT gave more than the object's access";
    // Without PAG_COMMIT the call changes the access of a page that is already committed. Explicit
    // flags may go beyond what the object was allocated with; PAG_DEFAULT may not.
    ASSERT_EQ(DosSetMem(pv, PAGE, PAG_READ | PAG_WRITE), (APIRET) NO_ERROR);
    EXPECT_TRUE(CanWrite(pv)) << "explicit access not applied";
    DosFreeMem(pv);
}

// The input capture commits stretches of 4096, 8192, ... from the start of
// a 64 MiB reserve: fourteen fit, the fifteenth runs past the end.
TEST_F(MemoryTest, DoublingCommitsStopAtTheEndOfTheReserve)
{
    PVOID pv = nullptr;
    ULONG ulOffset = 0, cb = PAGE;
    int cCommitted = 0;
    APIRET rc = NO_ERROR;

    ASSERT_EQ(DosAllocMem(&pv, RESERVE, PAG_READ | PAG_WRITE), (APIRET) NO_ERROR);
    char *pch = (char *) pv;
    // After n commits the offset is 4096 * (2^n - 1). For n = 14 that is 67104768, which leaves
    // one page of the 67108864 reserved, while the next stretch would be the full 67108864 bytes
    // and is refused.
    while ((rc = DosSetMem(pch + ulOffset, cb, PAG_COMMIT | PAG_DEFAULT)) == NO_ERROR) {
        cCommitted++;
        ulOffset += cb;
        cb *= 2;
        // Ends the loop if the limit is not enforced; otherwise it would go on committing ever
        // larger stretches.
        ASSERT_LE(cCommitted, 15) << "commits past the object's end were accepted";
    }
    EXPECT_EQ(cCommitted, 14);
    EXPECT_EQ(ulOffset, 67104768u);
    EXPECT_EQ(rc, (APIRET) ERROR_INVALID_ADDRESS) << "refusal code " << rc;
    EXPECT_TRUE(CanWrite(pch + ulOffset - 1)) << "last committed byte";
    // The offset still lies inside the object, on its last page. That page would have become
    // readable if the refused call had committed the part that fits.
    EXPECT_FALSE(CanRead(pch + ulOffset)) << "the refused commit committed pages";
    DosFreeMem(pv);
}

TEST_F(MemoryTest, InvalidRequestsAreRefused)
{
    PVOID pv = nullptr, pvOther = nullptr;
    int iLocal = 0;

    EXPECT_EQ(DosAllocMem(&pv, 0, PAG_READ), (APIRET) ERROR_INVALID_PARAMETER);
    EXPECT_EQ(DosAllocMem(&pv, PAGE, PAG_COMMIT), (APIRET) ERROR_INVALID_PARAMETER)
        << "an object without any access";
    EXPECT_EQ(DosAllocMem(&pv, PAGE, PAG_READ | 0x80000000UL),
              (APIRET) ERROR_INVALID_PARAMETER);

    ASSERT_EQ(DosAllocMem(&pv, 4 * PAGE, PAG_READ | PAG_WRITE), (APIRET) NO_ERROR);
    char *pch = (char *) pv;
    EXPECT_EQ(DosSetMem(pch, 0, PAG_COMMIT | PAG_DEFAULT), (APIRET) ERROR_INVALID_PARAMETER);
    EXPECT_EQ(DosSetMem(pch, PAGE, PAG_COMMIT | PAG_DECOMMIT), (APIRET) ERROR_INVALID_PARAMETER);
    EXPECT_EQ(DosSetMem(pch, PAGE, PAG_COMMIT | PAG_DEFAULT | PAG_READ),
              (APIRET) ERROR_INVALID_PARAMETER);
    // The object has four pages. The range starts at the fourth and is one byte longer than a
    // page, so that single byte reaches past the end and the whole call is refused.
    EXPECT_EQ(DosSetMem(pch + 3 * PAGE, PAGE + 1, PAG_COMMIT | PAG_DEFAULT),
              (APIRET) ERROR_INVALID_ADDRESS) << "range past the end";
    EXPECT_EQ(DosSetMem(&iLocal, 4, PAG_COMMIT | PAG_DEFAULT), (APIRET) ERROR_INVALID_ADDRESS)
        << "memory that is no object";
    EXPECT_EQ(DosFreeMem(pch + PAGE), (APIRET) ERROR_INVALID_ADDRESS) << "not the base";

    ASSERT_EQ(DosAllocMem(&pvOther, PAGE, PAG_READ | PAG_WRITE | PAG_COMMIT),
              (APIRET) NO_ERROR);
    EXPECT_TRUE(CanWrite(pvOther)) << "PAG_COMMIT at allocation";
    EXPECT_EQ(DosFreeMem(pv), (APIRET) NO_ERROR);
    EXPECT_EQ(DosFreeMem(pv), (APIRET) ERROR_INVALID_ADDRESS) << "freed twice";
    EXPECT_EQ(DosFreeMem(pvOther), (APIRET) NO_ERROR);
}

TEST_F(MemoryTest, SharedObjectsLieInTheArenaOn64KBoundaries)
{
    PVOID pvGive = nullptr, pvGet = nullptr;

    ASSERT_EQ(DosAllocSharedMem(&pvGive, nullptr, 100,
                                PAG_COMMIT | OBJ_GIVEABLE | PAG_READ | PAG_WRITE),
              (APIRET) NO_ERROR);
    ASSERT_EQ(DosAllocSharedMem(&pvGet, nullptr, RESERVE,
                                OBJ_GETTABLE | PAG_READ | PAG_WRITE),
              (APIRET) NO_ERROR);
    for (PVOID pv : { pvGive, pvGet }) {
        uintptr_t ul = (uintptr_t) pv;
        EXPECT_LT(ul + 1, (uintptr_t) 0x20000000) << "object at " << pv << " not below 512 MB";
        EXPECT_EQ(ul % 0x10000, 0u) << "object at " << pv << " not on 64 KB";
    }
    EXPECT_NE(pvGive, pvGet);
    EXPECT_TRUE(CanWrite(pvGive)) << "committed giveable object";
    EXPECT_EQ(DosSetMem((char *) pvGet, RESERVE, PAG_COMMIT | PAG_DEFAULT),
              (APIRET) NO_ERROR);
    // Same length as the accepted commit above, but started one page later, so it ends one page
    // past the object.
    EXPECT_EQ(DosSetMem((char *) pvGet + PAGE, RESERVE, PAG_COMMIT | PAG_DEFAULT),
              (APIRET) ERROR_INVALID_ADDRESS);
    EXPECT_EQ(DosAllocSharedMem(&pvGet, "\\SHAREMEM\\X", PAGE, OBJ_GETTABLE | PAG_READ),
              (APIRET) ERROR_NOT_SUPPORTED);
    EXPECT_EQ(DosAllocSharedMem(&pvGet, nullptr, PAGE, PAG_READ),
              (APIRET) ERROR_INVALID_PARAMETER) << "neither giveable nor gettable";
    EXPECT_EQ(DosFreeMem(pvGive), (APIRET) NO_ERROR);
}

// The exchange between the tool and its reader: the child gets the
// gettable object by the address in its argument text, commits and fills
// it; the parent then reads (and writes out) those bytes with no call of
// its own.
class SharedSessionTest : public MemoryTest {
protected:
    // Each test starts with a pipe, a queue for the session's end and an uncommitted 64 MiB
    // gettable object. The parent keeps both pipe ends open, so reading from the pipe while it is
    // empty waits and does not report an end of input.
    void SetUp() override
    {
        MemoryTest::SetUp();
        ASSERT_EQ(DosCreatePipe(&hRead, &hWrite, 4), (APIRET) NO_ERROR);
        ASSERT_EQ(DosCreateQueue(&hq, QUE_FIFO | QUE_CONVERT_ADDRESS, szQueue),
                  (APIRET) NO_ERROR);
        ASSERT_EQ(DosAllocSharedMem(&pvObject, nullptr, RESERVE,
                                    OBJ_GETTABLE | PAG_READ | PAG_WRITE),
                  (APIRET) NO_ERROR);
    }
    void TearDown() override
    {
        // A test that releases the object itself sets pvObject to null, so this call does not name
        // an address that was already freed.
        DosFreeMem(pvObject);
        DosClose(hWrite);
        DosClose(hRead);
        DosCloseQueue(hq);
        MemoryTest::TearDown();
    }

    // The argument text as the tool makes it, in a 32-byte buffer.
    std::string Exchange(PVOID pv) const
    {
        // Four signed decimals: the address, its upper 16 bits, the write handle and its upper 16
        // bits. An object at 0x10000000 and handle 5 give "268435456;4096;5;0".
        char sz[32];
        int cch = snprintf(sz, sizeof sz, "%d;%d;%d;%d", (int) (LONG) (uintptr_t) pv,
                           (int) ((LONG) (uintptr_t) pv >> 16), (int) (LONG) hWrite,
                           (int) ((LONG) hWrite >> 16));
        // snprintf returns the length the whole text needs, so a value below 32 means that nothing
        // was cut off and the terminator fitted too.
        EXPECT_LT(cch, 32) << "argument text does not fit the buffer";
        return sz;
    }

    // Starts the probe as the tool starts its reader; the session's result.
    USHORT RunSession(const std::string &strInputs, ULONG *pulSession = nullptr)
    {
        // The result comes through the queue: DosReadQueue waits for the element posted when the
        // session ends, so the child has finished by the time this returns. The expectations do
        // not stop the function, so it returns 0xFFFF when no element arrived, which matches none
        // of the results the tests expect.
        STARTDATA sd;
        ULONG ulSession = 0;
        PID pid = 0;
        REQUESTDATA request;
        ULONG cbElement = 0;
        PVOID pvElement = nullptr;
        BYTE bPriority;

        sd = ProbeSession(strInputs.c_str(), szQueue);
        EXPECT_EQ(DosStartSession(&sd, &ulSession, &pid), (APIRET) NO_ERROR);
        EXPECT_EQ(DosReadQueue(hq, &request, &cbElement, &pvElement, 0, DCWW_WAIT,
                               &bPriority, 0),
                  (APIRET) NO_ERROR);
        if (pvElement == nullptr)
            return 0xFFFF;
        auto *pInfo = (PTERMINATIONINFO) pvElement;
        EXPECT_EQ(pInfo->SessionID, ulSession);
        // Copied out first, because the element belongs to the reader of the queue and is released
        // on the next line.
        USHORT usResult = pInfo->ResultCode;
        EXPECT_EQ(DosFreeMem(pvElement), (APIRET) NO_ERROR);
        if (pulSession != nullptr)
            *pulSession = ulSession;
        return usResult;
    }

    static constexpr const char *szQueue = "\\QUEUES\\TEST\\SHARED";
    HFILE hRead = 0, hWrite = 0;
    HQUEUE hq = 0;
    PVOID pvObject = nullptr;
};

TEST_F(SharedSessionTest, ChildFillsTheObjectAtTheSameAddress)
{
    // Three pages and 123 bytes (12411), so the child has to commit and fill a fourth page in
    // part.
    const ULONG cb = 3 * PAGE + 123;
    ULONG ulSize = 0, ulActual = 0;

    // An assertion and not an expectation: a reader that failed before sending its size would
    // leave the DosRead below waiting, since this process holds a write end itself.
    ASSERT_EQ(RunSession("reader " + Exchange(pvObject) + " " + std::to_string(cb)), 0)
        << "reader failed (10 args, 11/12 get, 13/14 commit, 15 pipe)";
    ASSERT_EQ(DosRead(hRead, &ulSize, 4, &ulActual), (APIRET) NO_ERROR);
    ASSERT_EQ(ulActual, 4u);
    EXPECT_EQ(ulSize, cb);

    const unsigned char *pb = (const unsigned char *) pvObject;
    ULONG cWrong = 0;
    // The pattern has to match what the probe's "reader" writes. Mismatches are counted and
    // reported once instead of one failure for each byte.
    for (ULONG i = 0; i < cb; i++)
        if (pb[i] != (unsigned char) (i * 7 + 3))
            cWrong++;
    EXPECT_EQ(cWrong, 0u) << "bytes the child wrote differ here";

    // The kernel reads those pages too, without a commit by this process.
    HFILE hr, hw;
    // The 1000 bytes fit into the pipe, so the write finishes although nobody reads.
    ASSERT_EQ(DosCreatePipe(&hr, &hw, 0), (APIRET) NO_ERROR);
    EXPECT_EQ(DosWrite(hw, pvObject, 1000, &ulActual), (APIRET) NO_ERROR);
    EXPECT_EQ(ulActual, 1000u);
    DosClose(hw);
    DosClose(hr);
}

TEST_F(SharedSessionTest, ChildsCommitPastTheObjectIsRefused)
{
    // One byte more than the object holds. The session's result shows which step of the reader
    // failed; 13 is one of its commit steps.
    EXPECT_EQ(RunSession("reader " + Exchange(pvObject) + " " +
                         std::to_string(RESERVE + 1)),
              13) << "a commit past the 64 MB object must fail with ERROR_INVALID_ADDRESS";
}

TEST_F(SharedSessionTest, OnlyTheParentsGettableObjectsCanBeGot)
{
    PVOID pvPrivate = nullptr, pvGiveable = nullptr;

    ASSERT_EQ(DosAllocMem(&pvPrivate, PAGE, PAG_READ | PAG_WRITE | PAG_COMMIT),
              (APIRET) NO_ERROR);
    ASSERT_EQ(DosAllocSharedMem(&pvGiveable, nullptr, PAGE,
                                OBJ_GIVEABLE | PAG_COMMIT | PAG_READ | PAG_WRITE),
              (APIRET) NO_ERROR);
    EXPECT_EQ(RunSession("reader " + Exchange(pvGiveable) + " 10"), 11)
        << "a giveable object was got";
    // Shared objects start on 64 KB boundaries, and 0x12345000 lies 0x5000 past one, so it cannot
    // be the base of an object by chance.
    EXPECT_EQ(RunSession("reader " + Exchange((PVOID) 0x12345000) + " 10"), 11)
        << "an address that is no object";
    // An offset of 0x10000 keeps the 64 KB alignment, so the address has to be refused for not
    // being a base and not for its alignment.
    EXPECT_EQ(RunSession("reader " + Exchange((char *) pvObject + 0x10000) + " 10"), 11)
        << "an address inside the object, not its base";
    DosFreeMem(pvGiveable);
    DosFreeMem(pvPrivate);
}

TEST_F(SharedSessionTest, KilledChildLeavesNothingBehind)
{
    // Taken while the fixture's object exists and compared after it is freed. The lists can agree
    // only if the object had no file there in the first place, or if nothing about it changed.
    std::vector<std::string> vstrShmBefore = SharedMemoryObjects();
    STARTDATA sd;
    ULONG ulSession;
    PID pid;
    char ach[5];
    ULONG ulActual;
    std::string strInputs = "hold-object " + Exchange(pvObject);

    sd = ProbeSession(strInputs.c_str(), szQueue);
    ASSERT_EQ(DosStartSession(&sd, &ulSession, &pid), (APIRET) NO_ERROR);
    // Waits for the child's 5 bytes, sent once it has the object. Looking at its memory map
    // earlier could miss the view.
    ASSERT_EQ(DosRead(hRead, ach, 5, &ulActual), (APIRET) NO_ERROR);
    ASSERT_EQ(ulActual, 5u) << "the child did not get the object";

    // The child's view is an unnamed memory file, nothing in /dev/shm.
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    std::string strLine, strView;
    char szBase[32];
    // Lines of the maps file begin with the start address in at least eight hex digits and a dash.
    // With the dash included, only a mapping that starts exactly at the object's base matches, for
    // example "10000000-".
    snprintf(szBase, sizeof szBase, "%08lx-", (unsigned long) (uintptr_t) pvObject);
    while (std::getline(maps, strLine))
        if (strLine.compare(0, strlen(szBase), szBase) == 0)
            strView = strLine;
    EXPECT_NE(strView.find("memfd:"), std::string::npos) << "child's view: " << strView;
    EXPECT_EQ(strView.find("/dev/shm"), std::string::npos) << strView;
    // volatile makes the compiler load the byte from memory, where another process has changed it.
    EXPECT_EQ(*(volatile char *) pvObject, 'h') << "the child's write is not visible";

    kill((pid_t) pid, SIGKILL);
    REQUESTDATA request;
    ULONG cbElement;
    PVOID pvElement = nullptr;
    BYTE bPriority;
    // Waits until the end of the killed session is reported, so the checks below do not run while
    // the child may still hold the object.
    ASSERT_EQ(DosReadQueue(hq, &request, &cbElement, &pvElement, 0, DCWW_WAIT,
                           &bPriority, 0),
              (APIRET) NO_ERROR);
    // A session ended by a signal reports 0x100 plus the signal number, here 0x109. That keeps it
    // apart from exit codes, which lie between 0 and 255.
    EXPECT_EQ(((PTERMINATIONINFO) pvElement)->ResultCode, 0x100 | SIGKILL);
    DosFreeMem(pvElement);
    EXPECT_EQ(DosFreeMem(pvObject), (APIRET) NO_ERROR);
    // Keeps TearDown from freeing the same address a second time.
    pvObject = nullptr;

    EXPECT_EQ(SharedMemoryObjects(), vstrShmBefore) << "something was left in /dev/shm";
    EXPECT_EQ(ListDir(strDesktop + "/clipboard"), std::vector<std::string>{})
        << "something was left in the store";
}

// A child that reads the clipboard's text and copies it into the
// object it inherited finds the text already in that object's place when
// it is the one object it may write and has room for the text and its
// NUL (the copy then moves nothing, and the text is in memory once);
// otherwise it gets a view of its own and the object is left alone.
// Either way the view ends at a NUL, reads the text after the object is
// let go, and the object can be got again after the clipboard is closed.
TEST_F(SharedSessionTest, ChildsTextViewLiesInTheObjectItCopiesTo)
{
    struct Case {
        const char *pszName;
        size_t cbText;      // of the clipboard's text, NUL not counted
        ULONG cbObject;     // of the inherited object
        ULONG flAccess;     // the object's access
        bool fSecond;       // a second writable object goes along
        const char *pszReport;
        bool fNoNul = false;    // the text was stored without a NUL of its own
    };
    const Case aCase[] = {
        { "room for the text", 3 * PAGE + 10, 8 * PAGE, PAG_READ | PAG_WRITE, false,
          "in-place copied view-kept got-again" },
        // The store holds the text with its NUL, and a view of data is
        // followed by a zero byte of its own.
        { "text, NUL and the view's zero fill the object", PAGE - 2, PAGE,
          PAG_READ | PAG_WRITE, false, "in-place copied view-kept got-again" },
        { "no room for the view's zero", PAGE - 1, PAGE, PAG_READ | PAG_WRITE, false,
          "elsewhere copied view-kept got-again" },
        { "a read-only object", 100, PAGE, PAG_READ, false,
          "elsewhere not-copied view-kept got-again" },
        { "two objects", 100, PAGE, PAG_READ | PAG_WRITE, true,
          "elsewhere copied view-kept got-again" },
        { "a text stored without its NUL", 100, PAGE, PAG_READ | PAG_WRITE, false,
          "in-place copied view-kept got-again", true },
    };

    // Each case's objects are all the child inherits.
    ASSERT_EQ(DosFreeMem(pvObject), (APIRET) NO_ERROR);
    pvObject = nullptr;
    for (const Case &c : aCase) {
        SCOPED_TRACE(c.pszName);
        std::string strText(c.cbText, 't');
        for (size_t i = 0; i < c.cbText; i += 97)
            strText[i] = (char) ('a' + i % 26);

        HAB hab = WinInitialize(0);
        ASSERT_NE(hab, NULLHANDLE);
        PVOID pvText = nullptr;
        ULONG cbStored = (ULONG) c.cbText + (c.fNoNul ? 0 : 1);
        ASSERT_EQ(DosAllocSharedMem(&pvText, nullptr, cbStored,
                                    PAG_COMMIT | OBJ_GIVEABLE | PAG_READ | PAG_WRITE),
                  (APIRET) NO_ERROR);
        memcpy(pvText, strText.c_str(), cbStored);
        ASSERT_TRUE(WinOpenClipbrd(hab));
        ASSERT_TRUE(WinSetClipbrdData(hab, (ULONG) (uintptr_t) pvText, CF_TEXT, CFI_POINTER));
        WinCloseClipbrd(hab);
        WinTerminate(hab);

        // The object holds other bytes beforehand: the text must end at
        // its own NUL, not run on into them.
        // (A read-only object stays as it was made: zero.)
        const char chBefore = c.flAccess & PAG_WRITE ? 'x' : '\0';
        PVOID pv = nullptr, pvSecond = nullptr;
        ASSERT_EQ(DosAllocSharedMem(&pv, nullptr, c.cbObject,
                                    OBJ_GETTABLE | PAG_COMMIT | c.flAccess),
                  (APIRET) NO_ERROR);
        if (chBefore != '\0')
            memset(pv, chBefore, c.cbObject);
        if (c.fSecond) {
            ASSERT_EQ(DosAllocSharedMem(&pvSecond, nullptr, c.cbObject,
                                        OBJ_GETTABLE | PAG_READ | PAG_WRITE),
                      (APIRET) NO_ERROR);
        }

        ASSERT_EQ(RunSession("copy-text " + Exchange(pv)), 0);
        char achReport[128] = "";
        ULONG cbReport = 0;
        ASSERT_EQ(DosRead(hRead, achReport, sizeof achReport - 1, &cbReport), (APIRET) NO_ERROR);
        EXPECT_EQ(std::string(achReport, cbReport), std::string(c.pszReport) + "\n");
        if (std::string(c.pszReport).find(" copied") != std::string::npos)
            EXPECT_EQ(std::string((const char *) pv, c.cbText + 1), strText + '\0')
                << "the object does not hold the text and its NUL";
        else
            EXPECT_EQ(std::string((const char *) pv, c.cbObject), std::string(c.cbObject, chBefore))
                << "an object the text was not copied to was changed";
        EXPECT_EQ(DosFreeMem(pv), (APIRET) NO_ERROR);
        if (pvSecond != nullptr) {
            EXPECT_EQ(DosFreeMem(pvSecond), (APIRET) NO_ERROR);
        }
    }
}

}  // namespace
}  // namespace platformtest
