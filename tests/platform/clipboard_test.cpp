// The desktop and its clipboard: a private directory only; data per
// format that outlives its writer; one process at a time holds it open,
// others wait; readers never see a partial or mixed text.

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "os2_faults.h"
#include "same_bytes.h"
#include "support.h"

namespace platformtest {
namespace {

// A format number besides CF_TEXT and CF_BITMAP, so the tests can see whether setting one format
// disturbs another and whether emptying removes each of them.
const ULONG CF_PRIVATE = 0x5001;

// The helpers work through hab, so a test calls Connect() first. Set and Text also need the
// clipboard open in this process; Has works with it closed or held by another process.
class ClipboardTest : public DesktopTest {
protected:
    // A giveable object holding cb bytes from pv.
    PVOID Object(const void *pv, ULONG cb)
    {
        // Stays null if the allocation fails. The failed expectation does not end the test, so the
        // copy is guarded and the caller gets the null pointer.
        PVOID p = nullptr;
        EXPECT_EQ(DosAllocSharedMem(&p, nullptr, cb,
                                    PAG_COMMIT | OBJ_GIVEABLE | PAG_READ | PAG_WRITE),
                  (APIRET) NO_ERROR);
        if (p != nullptr)
            memcpy(p, pv, cb);
        return p;
    }

    BOOL Set(const std::string &str, ULONG fmt = CF_TEXT)
    {
        // The extra byte takes in the terminating NUL, so "abc" makes an object of 4 bytes. After
        // a successful set the object belongs to the clipboard, which is why it is not freed here.
        PVOID p = Object(str.c_str(), (ULONG) str.size() + 1);
        return WinSetClipbrdData(hab, (ULONG) (uintptr_t) p, fmt, CFI_POINTER);
    }

    std::string Text(ULONG fmt = CF_TEXT)
    {
        // Zero means no data or a clipboard that is not open, and both come back as "(none)".
        // Otherwise the string is copied up to the first NUL, so bytes after an embedded NUL need
        // a look through the raw address.
        ULONG ul = WinQueryClipbrdData(hab, fmt);
        if (ul == 0)
            return "(none)";
        EXPECT_LT(ul, 0x20000000u) << "data address outside the shared arena";
        return (const char *) (uintptr_t) ul;
    }

    bool Has(ULONG fmt, ULONG *pulInfo = nullptr)
    {
        // Starts at 0 so that a caller never reads an uninitialised value when the format is
        // absent.
        ULONG ulInfo = 0;
        bool f = WinQueryClipbrdFmtInfo(hab, fmt, &ulInfo);
        if (pulInfo != nullptr)
            *pulInfo = ulInfo;
        return f;
    }

};

TEST_F(ClipboardTest, DesktopIsCreatedForThisUserOnly)
{
    struct stat st;

    Connect();
    // lstat does not follow a symbolic link, so a link to a directory would fail the S_ISDIR check
    // below.
    ASSERT_EQ(lstat(strDesktop.c_str(), &st), 0) << "desktop not created";
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The mask keeps the set-id and sticky bits as well, so the mode must be exactly 0700 with
    // none of them added.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, geteuid());

    // Connecting again in the same process yields the same anchor block, not a new one.
    EXPECT_EQ(WinInitialize(0), hab) << "a second connection";
    HMQ hmq = WinCreateMsgQueue(hab, 0);
    EXPECT_NE(hmq, NULLHANDLE);
    EXPECT_EQ(WinCreateMsgQueue(hab, 0), NULLHANDLE) << "a second message queue";
    EXPECT_EQ(WinCreateMsgQueue(hab + 1, 0), NULLHANDLE) << "a foreign anchor block";
    EXPECT_TRUE(WinDestroyMsgQueue(hmq));
    EXPECT_FALSE(WinDestroyMsgQueue(hmq));

    // From here hab is a dead handle: opening the clipboard with it and ending it a second time
    // must both fail.
    EXPECT_TRUE(WinTerminate(hab));
    EXPECT_FALSE(WinOpenClipbrd(hab)) << "the ended anchor block still works";
    EXPECT_FALSE(WinTerminate(hab));
    hab = NULLHANDLE;
}

TEST_F(ClipboardTest, UnsafeDesktopsAreRefused)
{
    // pfnMake builds one bad desktop at strPath; strTmp is where it puts a link's target, outside
    // that path. The lambdas capture nothing, so they convert to plain function pointers.
    struct Case {
        const char *pszWhat;
        void (*pfnMake)(const std::string &strTmp, const std::string &strPath);
    };
    static const Case aCase[] = {
        { "symbolic link to a private directory",
          [](const std::string &t, const std::string &p) {
              mkdir((t + "/target").c_str(), 0700);
              symlink((t + "/target").c_str(), p.c_str());
          } },
        { "group and others may read",
          [](const std::string &, const std::string &p) {
              mkdir(p.c_str(), 0700);
              // mkdir's mode is cut down by the umask: under 077, asking for 0755 would give a
              // private 0700 directory. chmod sets the bits exactly.
              chmod(p.c_str(), 0755);
          } },
        { "others may write",
          [](const std::string &, const std::string &p) {
              mkdir(p.c_str(), 0700);
              chmod(p.c_str(), 0703);
          } },
        { "a regular file",
          [](const std::string &, const std::string &p) {
              close(open(p.c_str(), O_WRONLY | O_CREAT, 0600));
          } },
        { "parent missing",
          [](const std::string &, const std::string &) {} },
        { "store is a symbolic link",
          [](const std::string &t, const std::string &p) {
              // The desktop itself is private here; only the entry inside it is bad, so a check of
              // the top directory alone would miss it.
              mkdir(p.c_str(), 0700);
              mkdir((t + "/target").c_str(), 0700);
              symlink((t + "/target").c_str(), (p + "/clipboard").c_str());
          } },
        { "queue directory open to others",
          [](const std::string &, const std::string &p) {
              mkdir(p.c_str(), 0700);
              mkdir((p + "/queues").c_str(), 0700);
              chmod((p + "/queues").c_str(), 0777);
          } },
    };

    int iCase = 0;
    for (auto &c : aCase) {
        // Each case has its own path, so what an earlier case left behind cannot decide a later
        // one.
        std::string strPath = strTmp + "/case" + std::to_string(iCase++);
        // Two levels are missing above the desktop, as in case4/missing/desktop, so creating just
        // the last directory cannot succeed.
        if (std::string(c.pszWhat) == "parent missing")
            strPath += "/missing/desktop";
        c.pfnMake(strTmp, strPath);
        setenv("BORDEX_DESKTOP", strPath.c_str(), 1);

        EXPECT_EQ(WinInitialize(0), NULLHANDLE) << c.pszWhat;
        HQUEUE hq;
        // Creating a queue takes no anchor block, so it could reach the desktop although
        // WinInitialize refused; it has to refuse by itself.
        EXPECT_NE(DosCreateQueue(&hq, QUE_FIFO, "\\QUEUES\\UNSAFE"), (APIRET) NO_ERROR)
            << c.pszWhat << ": a queue on an unsafe desktop";
        EXPECT_EQ(ListDir(strTmp + "/target"), std::vector<std::string>{})
            << c.pszWhat << ": wrote through the link";
        // The cases with a link share this target name, and the next one must be able to create it
        // afresh. rmdir removes it only when empty; where there is no target it fails without
        // effect.
        rmdir((strTmp + "/target").c_str());
    }
}

// A private directory of another user is refused even by a process that
// could use it (root, or one allowed to override file permissions): its
// owner could change what is in it at any time.  Only such a process can
// open another user's private directory at all, so only it can show the
// owner check at work.
TEST_F(ClipboardTest, ADesktopOfAnotherOwnerIsRefused)
{
    // Picks an owner that differs from this process even when it runs as 65534 itself.
    const uid_t uidOther = geteuid() == 65534 ? 65533 : 65534;
    // The mode is a correct 0700, which leaves the owner as the only ground for refusal.
    ASSERT_EQ(mkdir(strDesktop.c_str(), 0700), 0);
    if (chown(strDesktop.c_str(), uidOther, uidOther) != 0)
        GTEST_SKIP() << "cannot give a directory to another user (" << strerror(errno)
                     << "): run as root to test the owner check";

    EXPECT_EQ(WinInitialize(0), NULLHANDLE);
    HQUEUE hq;
    EXPECT_NE(DosCreateQueue(&hq, QUE_FIFO, "\\QUEUES\\UNSAFE"), (APIRET) NO_ERROR)
        << "a queue on another user's desktop";
    EXPECT_EQ(ListDir(strDesktop), std::vector<std::string>{}) << "the desktop was used";
}

TEST_F(ClipboardTest, DesktopDefaultsToTheRuntimeDirectory)
{
    const char *pszOld = getenv("XDG_RUNTIME_DIR");
    // Copied before the environment changes, because setenv may invalidate the string getenv
    // returned. Afterwards pszOld is only compared with null, to tell an unset variable from an
    // empty one.
    std::string strOld = pszOld != nullptr ? pszOld : "";
    struct stat st;

    unsetenv("BORDEX_DESKTOP");
    setenv("XDG_RUNTIME_DIR", strTmp.c_str(), 1);
    hab = WinInitialize(0);
    // Restored before the assertion, since a failed ASSERT leaves the test at once and later tests
    // would inherit the changed variable.
    if (pszOld != nullptr)
        setenv("XDG_RUNTIME_DIR", strOld.c_str(), 1);
    else
        unsetenv("XDG_RUNTIME_DIR");
    ASSERT_NE(hab, NULLHANDLE);
    EXPECT_EQ(lstat((strTmp + "/bordex-desktop").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST_F(ClipboardTest, FormatsAreKeptApartAndEmptiedTogether)
{
    ULONG ulInfo;

    Connect();
    ASSERT_TRUE(WinOpenClipbrd(hab));
    ASSERT_TRUE(Set("abc"));
    ASSERT_TRUE(Set("private", CF_PRIVATE));
    // With CFI_HANDLE the value is a plain number and not an address: 0x1234 names no object, yet
    // it is accepted here and comes back unchanged below.
    ASSERT_TRUE(WinSetClipbrdData(hab, 0x1234, CF_BITMAP, CFI_HANDLE));
    EXPECT_TRUE(Has(CF_TEXT, &ulInfo));
    EXPECT_EQ(ulInfo, (ULONG) CFI_POINTER);
    EXPECT_TRUE(Has(CF_BITMAP, &ulInfo));
    EXPECT_EQ(ulInfo, (ULONG) CFI_HANDLE);
    EXPECT_FALSE(Has(CF_DSPTEXT)) << "a format nobody set";
    ASSERT_TRUE(WinCloseClipbrd(hab));

    EXPECT_TRUE(Has(CF_TEXT)) << "format query with the clipboard closed";
    EXPECT_EQ(WinQueryClipbrdData(hab, CF_TEXT), 0u) << "data with the clipboard closed";

    ASSERT_TRUE(WinOpenClipbrd(hab));
    // The holder does not wait for itself; a second open in the same process succeeds at once.
    EXPECT_TRUE(WinOpenClipbrd(hab)) << "opened again by its holder";
    ASSERT_TRUE(Set("xyz"));
    EXPECT_EQ(Text(), "xyz") << "text not replaced";
    EXPECT_EQ(Text(CF_PRIVATE), "private") << "another format was touched";
    EXPECT_EQ(WinQueryClipbrdData(hab, CF_BITMAP), 0x1234u);

    ASSERT_TRUE(WinEmptyClipbrd(hab));
    // The casts give the list a single element type, which the loop over a braced list needs.
    for (ULONG fmt : { (ULONG) CF_TEXT, CF_PRIVATE, (ULONG) CF_BITMAP }) {
        EXPECT_FALSE(Has(fmt)) << "format " << fmt << " survived emptying";
        EXPECT_EQ(WinQueryClipbrdData(hab, fmt), 0u) << "format " << fmt;
    }
    EXPECT_EQ(ListDir(strDesktop + "/clipboard"), std::vector<std::string>{});
}

TEST_F(ClipboardTest, SetTakesTheWholeObject)
{
    Connect();
    ASSERT_TRUE(WinOpenClipbrd(hab));

    // NUL bytes inside: every byte of the object is kept.
    PVOID p = Object("a\0b\0", 4);
    ASSERT_TRUE(WinSetClipbrdData(hab, (ULONG) (uintptr_t) p, CF_TEXT, CFI_POINTER));
    // After a successful set the address is no longer this process's to free. The text is
    // therefore read below through the address the query returns, not through p.
    EXPECT_EQ(DosFreeMem(p), (APIRET) ERROR_INVALID_ADDRESS)
        << "the object is the clipboard's now";
    const char *pch = (const char *) (uintptr_t) WinQueryClipbrdData(hab, CF_TEXT);
    ASSERT_NE(pch, nullptr);
    // The object was the 4 bytes a, NUL, b, NUL. The fifth byte compared lies just past them and
    // must read as zero. Text() would have stopped after the "a".
    EXPECT_EQ(std::string(pch, 5), std::string("a\0b\0\0", 5));

    // A text without its NUL that fills whole pages still ends in one.
    std::string strPage(8192, 'x');
    // 8192 bytes are two full 4096-byte pages, so no zero padding follows the last x. Text() reads
    // up to a NUL, and its size matches only if the clipboard supplies one directly after the
    // text.
    p = Object(strPage.data(), (ULONG) strPage.size());
    ASSERT_TRUE(WinSetClipbrdData(hab, (ULONG) (uintptr_t) p, CF_TEXT, CFI_POINTER));
    EXPECT_EQ(Text().size(), strPage.size());
}

// Whatever kind of shared object carries the text, the clipboard takes
// the same bytes, and the object is the clipboard's afterwards.
TEST_F(ClipboardTest, EveryKindOfSharedObjectCanBeGiven)
{
    // The large size is 9437187 bytes, 2304 pages and 3 bytes, so the last page is only partly
    // filled.
    const struct {
        const char *pszWhat;
        ULONG flAlloc;
        size_t cbText;
    } aCase[] = {
        { "giveable", OBJ_GIVEABLE, 100 },
        { "giveable and gettable", OBJ_GIVEABLE | OBJ_GETTABLE, 100 },
        { "large giveable", OBJ_GIVEABLE, (9 << 20) + 3 },
        { "large giveable and gettable", OBJ_GIVEABLE | OBJ_GETTABLE, (9 << 20) + 3 },
    };
    Connect();
    ASSERT_TRUE(WinOpenClipbrd(hab));
    for (auto &c : aCase) {
        std::string strText(c.cbText, ' ');
        // The i / 4096 term shifts the letters by one more on each page: page 0 starts with 'a',
        // page 1 with 'v', page 2 with 'q'. A dropped or repeated page therefore shows up in the
        // comparison.
        for (size_t i = 0; i < c.cbText; i++)
            strText[i] = (char) ('a' + (i * 7 + i / 4096) % 26);
        PVOID p = nullptr;
        // Allocated directly because Object() always uses OBJ_GIVEABLE alone.
        ASSERT_EQ(DosAllocSharedMem(&p, nullptr, (ULONG) strText.size() + 1,
                                    c.flAlloc | PAG_COMMIT | PAG_READ | PAG_WRITE),
                  (APIRET) NO_ERROR) << c.pszWhat;
        memcpy(p, strText.c_str(), strText.size() + 1);
        EXPECT_TRUE(WinSetClipbrdData(hab, (ULONG) (uintptr_t) p, CF_TEXT, CFI_POINTER))
            << c.pszWhat;
        EXPECT_TRUE(testsupport::SameBytes(Text(), strText)) << c.pszWhat;
        EXPECT_EQ(DosFreeMem(p), (APIRET) ERROR_INVALID_ADDRESS)
            << c.pszWhat << ": the object should be the clipboard's";
        // The clipboard stays open through all rounds, so each set replaces the text before it and
        // must leave just the one file for CF_TEXT.
        EXPECT_EQ(ListDir(strDesktop + "/clipboard"), std::vector<std::string>{ "fmt-1" })
            << c.pszWhat;
    }
}

TEST_F(ClipboardTest, SetNeedsTheOpenClipboardAndAnObject)
{
    int iLocal = 0;

    Connect();
    PVOID p = Object("abc", 4);
    ULONG ul = (ULONG) (uintptr_t) p;
    // The same object is offered in the refused calls below, apart from the one with a stack
    // address. Freeing it at the end then proves that none of them took it.
    EXPECT_FALSE(WinSetClipbrdData(hab, ul, CF_TEXT, CFI_POINTER)) << "clipboard closed";
    ASSERT_TRUE(WinOpenClipbrd(hab));
    EXPECT_FALSE(WinSetClipbrdData(hab + 1, ul, CF_TEXT, CFI_POINTER)) << "foreign hab";
    EXPECT_FALSE(WinSetClipbrdData(hab, ul, 0, CFI_POINTER)) << "format 0";
    EXPECT_FALSE(WinSetClipbrdData(hab, ul, CF_TEXT, 0)) << "no pointer or handle flag";
    EXPECT_FALSE(WinSetClipbrdData(hab, (ULONG) (uintptr_t) &iLocal, CF_TEXT, CFI_POINTER))
        << "an address that is no shared object";
    EXPECT_FALSE(Has(CF_TEXT)) << "a refused set left data";
    EXPECT_EQ(DosFreeMem(p), (APIRET) NO_ERROR) << "a refused object is still ours";
    EXPECT_FALSE(WinEmptyClipbrd(hab + 1));
    ASSERT_TRUE(WinCloseClipbrd(hab));
    EXPECT_FALSE(WinEmptyClipbrd(hab)) << "emptied while closed";
    EXPECT_FALSE(WinCloseClipbrd(hab)) << "closed twice";
}

TEST_F(ClipboardTest, DataOutlivesTheProcessThatSetIt)
{
    std::string strOut;

    // The probe has exited with status 0 before this process connects, so the text cannot come
    // from a live writer.
    ASSERT_EQ(RunProbe({ "set-text", "from another process" }, &strOut), 0) << strOut;
    Connect();
    ASSERT_TRUE(WinOpenClipbrd(hab));
    EXPECT_EQ(Text(), "from another process");
}

TEST_F(ClipboardTest, OpenWaitsWhileAnotherProcessHoldsIt)
{
    std::string strOut;
    ASSERT_EQ(RunProbe({ "set-text", "first" }, &strOut), 0);
    Child holder = StartProbe({ "hold-clipboard" });
    // The holder must report "open" before the waiter starts, or the waiter could win the
    // clipboard and the test would show nothing.
    ASSERT_EQ(ReadLine(holder), "open");
    Child waiter = StartProbe({ "open-clipboard" });
    ASSERT_EQ(ReadLine(waiter), "trying");
    // Silence within the short time limit is the evidence that the waiter is blocked in its open
    // call.
    EXPECT_EQ(ReadLine(waiter, 0.3), "<timeout>") << "opened while another holds it";

    Connect();
    EXPECT_TRUE(Has(CF_TEXT)) << "format query must not wait for the holder";

    // What the waiter sees proves it got the clipboard only after this.
    WriteLine(holder, "set second");
    EXPECT_EQ(ReadLine(holder), "set");
    WriteLine(holder, "close");
    EXPECT_EQ(ReadLine(holder), "closed");
    // A waiter let in too early would have read the text set at the start and reported "got
    // first".
    EXPECT_EQ(ReadLine(waiter), "got second");
    EXPECT_EQ(Wait(waiter), 0);
    EXPECT_EQ(Wait(holder), 0);
}

TEST_F(ClipboardTest, AHolderThatIsKilledReleasesIt)
{
    Child holder = StartProbe({ "hold-clipboard" });
    ASSERT_EQ(ReadLine(holder), "open");
    Child waiter = StartProbe({ "open-clipboard" });
    ASSERT_EQ(ReadLine(waiter), "trying");
    EXPECT_EQ(ReadLine(waiter, 0.3), "<timeout>");

    Kill(holder);
    Wait(holder);
    // No text was ever set in this test, so the waiter gets the clipboard empty.
    EXPECT_EQ(ReadLine(waiter), "got (none)");
    EXPECT_EQ(Wait(waiter), 0);
}

TEST_F(ClipboardTest, AWriterKilledMidwayLeavesTheOldText)
{
    std::string strOut;

    ASSERT_EQ(RunProbe({ "set-text", "old" }, &strOut), 0);
    // The writer dies with its new text complete but not yet in place.
    int iStatus = RunProbe({ "die-before-rename", "new" }, &strOut);
    // RunProbe returns a raw wait status here, which tells death by SIGKILL from an ordinary exit
    // code.
    ASSERT_TRUE(WIFSIGNALED(iStatus) && WTERMSIG(iStatus) == SIGKILL);
    // Two entries: the old text's file and the new one that was never renamed over it.
    EXPECT_EQ(ListDir(strDesktop + "/clipboard").size(), 2u) << "expected its leftover";

    Connect();
    EXPECT_TRUE(Has(CF_TEXT));
    // Opening has to come before the last check, which expects the leftover to be gone once there
    // is a new holder.
    ASSERT_TRUE(WinOpenClipbrd(hab));
    EXPECT_EQ(Text(), "old");
    EXPECT_EQ(ListDir(strDesktop + "/clipboard"), std::vector<std::string>{ "fmt-1" })
        << "the next holder did not clear the leftover";
}

TEST_F(ClipboardTest, ConcurrentWritersNeverMixTheirTexts)
{
    Child writerA = StartProbe({ "writer", "a", "40" });
    Child writerB = StartProbe({ "writer", "b", "40" });
    int cReads = 0, cBad = 0;

    Connect();
    bool afDone[2] = { false, false };
    Child *apWriter[2] = { &writerA, &writerB };

    // Read for as long as the writers write.
    while (!afDone[0] || !afDone[1]) {
        Has(CF_TEXT);                   // unlocked queries in between
        ASSERT_TRUE(WinOpenClipbrd(hab));
        std::string str = Text();
        if (str != "(none)") {
            cReads++;
            // A good text is 65535 copies of one letter. The length is tested first, so str[0] is
            // looked at only when there is text; "aaab" of full length would fail the second test.
            if (str.size() != 65535 || str.find_first_not_of(str[0]) != std::string::npos)
                cBad++;
        }
        ASSERT_TRUE(WinCloseClipbrd(hab));
        for (int i = 0; i < 2; i++) {
            if (afDone[i])
                continue;
            // A limit of 0 polls without blocking the read loop. "<timeout>" just means no line
            // yet; anything other than that or "done" is a failure.
            std::string strLine = ReadLine(*apWriter[i], 0);
            if (strLine == "done")
                afDone[i] = true;
            else
                ASSERT_EQ(strLine, "<timeout>") << "writer " << i << " failed";
        }
    }
    // The writers were still writing when the reads ended.
    for (int i = 0; i < 2; i++) {
        // The writers carry on after "done" until their input closes. The reply shows that this is
        // what stopped them, so the reads above overlapped with writing to the end.
        apWriter[i]->CloseInput();
        EXPECT_EQ(ReadLine(*apWriter[i]), "stopped: input ended") << "writer " << i;
    }
    EXPECT_EQ(Wait(writerA), 0);
    EXPECT_EQ(Wait(writerB), 0);
    // Without this, a run that only ever found an empty clipboard would pass with no bad texts.
    EXPECT_GT(cReads, 0) << "no text was read while they wrote";
    EXPECT_EQ(cBad, 0) << "of " << cReads << " texts read";

    ASSERT_TRUE(WinOpenClipbrd(hab));
    std::string str = Text();
    // Either writer may have come last, so both letters are accepted, but only as a whole text.
    EXPECT_TRUE(str == std::string(65535, 'a') || str == std::string(65535, 'b'));
    EXPECT_EQ(ListDir(strDesktop + "/clipboard"), std::vector<std::string>{ "fmt-1" });
}

}  // namespace
}  // namespace platformtest
