// The clipboard store read back whatever its files hold: text only ever by
// pointer, data never past the size its header declares, nothing made
// present beyond what the file holds, a damaged file or a failing read told
// apart from "no data", and a file cut short while it is mapped ends the
// process in order instead of killing it.

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include "os2_faults.h"
#include "process.h"
#include "store_file.h"
#include "support.h"

namespace platformtest {
namespace {

using testsupport::StoreFile;
using testsupport::StoreFileBytes;

class StoreTest : public DesktopTest {
protected:
    std::string StorePath(ULONG fmt = CF_TEXT)
    {
        return strDesktop + "/clipboard/fmt-" + std::to_string(fmt);
    }

    // Puts a file into the store by hand, as an editor or another program
    // could, bypassing the layer.
    void Craft(const StoreFile &file, ULONG fmt = CF_TEXT)
    {
        testsupport::WriteFile(StorePath(fmt), testsupport::StoreFileBytes(file));
    }

    // What the format query says: TRUE or FALSE, the information word, and
    // the error part of the last error.
    struct Query {
        BOOL  fHas;
        ULONG ulInfo;
        ULONG ulError;
    };
    Query QueryFormat(ULONG fmt = CF_TEXT)
    {
        Query q = { FALSE, 0, 0 };
        WinGetLastError(hab);
        q.fHas = WinQueryClipbrdFmtInfo(hab, fmt, &q.ulInfo);
        q.ulError = ERRORIDERROR(WinGetLastError(hab));
        return q;
    }

    // The data word and the error part of the last error (clipboard open).
    ULONG QueryData(ULONG fmt, ULONG *pulError)
    {
        WinGetLastError(hab);
        ULONG ul = WinQueryClipbrdData(hab, fmt);
        *pulError = ERRORIDERROR(WinGetLastError(hab));
        return ul;
    }

    // Reading the text with the clipboard open hands out no word, and
    // says the data is damaged.
    void ExpectTextRefusedAsDamaged(const char *pszWhat)
    {
        ASSERT_TRUE(WinOpenClipbrd(hab));
        ULONG ulError;
        EXPECT_EQ(QueryData(CF_TEXT, &ulError), 0u) << pszWhat;
        EXPECT_EQ(ulError, (ULONG) ERROR_INVALID_DATA) << pszWhat;
        ASSERT_TRUE(WinCloseClipbrd(hab));
    }
};

TEST_F(StoreTest, TextIsStoredOnlyByPointer)
{
    ULONG ulInfo = 0;

    Connect();
    ASSERT_TRUE(WinOpenClipbrd(hab));
    EXPECT_FALSE(WinSetClipbrdData(hab, 0x41414141, CF_TEXT, CFI_HANDLE))
        << "a text that is only a word";
    EXPECT_FALSE(WinQueryClipbrdFmtInfo(hab, CF_TEXT, &ulInfo))
        << "the refused text is there";
    EXPECT_TRUE(WinSetClipbrdData(hab, 0x41414141, CF_BITMAP, CFI_HANDLE))
        << "other formats keep their handles";
    EXPECT_EQ(WinQueryClipbrdData(hab, CF_BITMAP), 0x41414141u);
}

// A text file that does not say "by pointer" was not written by the layer:
// its word is never handed out as the text's address.
TEST_F(StoreTest, TextThatIsNotByPointerIsNoAddress)
{
    const struct {
        const char *pszWhat;
        ULONG ulInfo;
        bool fKnown;      // the format query reports the word
    } aCase[] = {
        { "by handle", CFI_HANDLE, true },
        { "neither pointer nor handle", 0, false },
        { "pointer and handle", CFI_POINTER | CFI_HANDLE, false },
    };

    Connect();
    for (auto &c : aCase) {
        StoreFile file;
        file.info = c.ulInfo;
        file.handle = 0x41414141;
        Craft(file);

        Query q = QueryFormat();
        if (c.fKnown) {
            EXPECT_TRUE(q.fHas) << c.pszWhat;
            EXPECT_EQ(q.ulInfo, c.ulInfo) << c.pszWhat;
        } else {
            EXPECT_FALSE(q.fHas) << c.pszWhat;
            EXPECT_EQ(q.ulError, (ULONG) ERROR_INVALID_DATA) << c.pszWhat;
        }
        ExpectTextRefusedAsDamaged(c.pszWhat);
    }
}

// Whatever the file holds behind the declared size, the text ends there,
// with a zero byte right after it.
TEST_F(StoreTest, DataNeverReachesPastTheDeclaredSize)
{
    const struct {
        ULONG  cbDeclared;
        size_t cbFile;      // bytes of data in the file
    } aCase[] = {
        { 5, 15 },
        { 0, 10 },
        { 4095, 4096 + 10 },
        { 4096, 5000 },
        { 8192 + 7, 3 * 4096 },
    };

    Connect();
    for (auto &c : aCase) {
        StoreFile file;
        file.declared = c.cbDeclared;
        for (size_t i = 0; i < c.cbFile; i++)
            file.data += (char) ('a' + i % 26);
        Craft(file);

        ASSERT_TRUE(WinOpenClipbrd(hab));
        ULONG ulError;
        const char *pch = (const char *) (uintptr_t) QueryData(CF_TEXT, &ulError);
        ASSERT_NE(pch, nullptr) << "declared " << c.cbDeclared << ", error " << ulError;
        EXPECT_EQ(strlen(pch), (size_t) c.cbDeclared) << "declared " << c.cbDeclared;
        EXPECT_EQ(memcmp(pch, file.data.data(), c.cbDeclared), 0);
        ASSERT_TRUE(WinCloseClipbrd(hab));
    }
}

// A header that does not fit its file is a damaged store, which is a
// failure of its own, not an empty clipboard.
TEST_F(StoreTest, AHeaderThatDoesNotFitItsFileIsADamagedStore)
{
    const struct {
        const char *pszWhat;
        std::string strBytes;
    } aCase[] = {
        { "size beyond the file", StoreFileBytes(StoreFile{ 1, CFI_POINTER, 100, 0, "short" }) },
        { "largest size", StoreFileBytes(StoreFile{ 1, CFI_POINTER, 0xFFFFFFFF, 0, "" }) },
        { "another format's header", StoreFileBytes(StoreFile{ 7, CFI_POINTER, 1, 0, "x" }) },
        { "no magic", StoreFileBytes(StoreFile{ 1, CFI_POINTER, 1, 0, "x", "NOTACLIP" }) },
        { "header cut short", StoreFileBytes(StoreFile{ 1, CFI_POINTER, 0, 0, "" }).substr(0, 20) },
        { "header page cut short", StoreFileBytes(StoreFile{ 1, CFI_POINTER, 0, 0, "" }).substr(0, 100) },
        { "empty file", "" },
    };

    Connect();
    for (auto &c : aCase) {
        testsupport::WriteFile(StorePath(), c.strBytes);
        Query q = QueryFormat();
        EXPECT_FALSE(q.fHas) << c.pszWhat;
        EXPECT_EQ(q.ulError, (ULONG) ERROR_INVALID_DATA) << c.pszWhat;
        ExpectTextRefusedAsDamaged(c.pszWhat);
    }

    // No file at all is no data, and no failure.
    unlink(StorePath().c_str());
    Query q = QueryFormat();
    EXPECT_FALSE(q.fHas);
    EXPECT_EQ(q.ulError, (ULONG) NO_ERROR);
}

// A file that holds less than it is long (a sparse file) is mapped without
// making the missing part present.
TEST_F(StoreTest, HolesOfASparseFileAreNotMadePresent)
{
    const ULONG cbDeclared = 64 << 20;
    StoreFile file;
    file.declared = cbDeclared;
    Connect();
    Craft(file);
    ASSERT_EQ(truncate(StorePath().c_str(), 4096 + (off_t) cbDeclared), 0);

    ASSERT_TRUE(WinOpenClipbrd(hab));
    ULONG ulError;
    const char *pch = (const char *) (uintptr_t) QueryData(CF_TEXT, &ulError);
    ASSERT_NE(pch, nullptr) << "error " << ulError;

    std::vector<unsigned char> vbResident(cbDeclared / 4096);
    ASSERT_EQ(mincore((void *) pch, cbDeclared, vbResident.data()), 0) << strerror(errno);
    size_t cResident = 0;
    for (unsigned char b : vbResident)
        cResident += b & 1;
    EXPECT_LT(cResident, vbResident.size() / 100)
        << "pages of the hole present: " << cResident << " of " << vbResident.size();
    EXPECT_EQ(pch[0], '\0') << "a hole reads as zeros";
}

// Only a format file that does not exist means "no data"; any other reason
// the store cannot be read is a failure with its own return code.
TEST_F(StoreTest, AStoreThatCannotBeReadIsAFailure)
{
    static int iFailWith;
    const struct {
        const char *pszCall;
        int iErrno;
        ULONG ulError;
    } aCase[] = {
        { "openat", EMFILE, ERROR_TOO_MANY_OPEN_FILES },
        { "openat", ENFILE, ERROR_TOO_MANY_OPEN_FILES },
        { "openat", EACCES, ERROR_ACCESS_DENIED },
        { "openat", EIO, ERROR_GEN_FAILURE },
        { "openat", ENOENT, NO_ERROR },
        { "pread", EIO, ERROR_GEN_FAILURE },
        { "fstat", EOVERFLOW, ERROR_GEN_FAILURE },
    };
    auto pfnOpenat = +[](int fdDir, const char *psz, int fl, mode_t mode) -> int {
        if (strncmp(psz, "fmt-", 4) == 0) {
            errno = iFailWith;
            return -1;
        }
        auto pfn = (int (*)(int, const char *, int, mode_t)) os2_syscall_original("openat");
        return pfn(fdDir, psz, fl, mode);
    };
    auto pfnPread = +[](int, void *, size_t, off_t) -> ssize_t {
        errno = iFailWith;
        return -1;
    };
    auto pfnFstat = +[](int, struct stat *) -> int {
        errno = iFailWith;
        return -1;
    };

    Connect();
    StoreFile file;
    file.declared = 4;
    file.data = "text";
    Craft(file);
    ASSERT_TRUE(QueryFormat().fHas);

    for (auto &c : aCase) {
        std::string strCall = c.pszCall;
        iFailWith = c.iErrno;
        void *pfn = strCall == "openat" ? (void *) pfnOpenat
                    : strCall == "pread" ? (void *) pfnPread : (void *) pfnFstat;
        std::string strWhat = strCall + " " + strerror(c.iErrno);

        ASSERT_TRUE(WinOpenClipbrd(hab));
        ASSERT_EQ(os2_syscall_set(c.pszCall, pfn), 0);
        Query q = QueryFormat();
        ULONG ulError;
        ULONG ulData = QueryData(CF_TEXT, &ulError);
        os2_syscall_reset();
        ASSERT_TRUE(WinCloseClipbrd(hab));

        EXPECT_FALSE(q.fHas) << strWhat;
        EXPECT_EQ(q.ulError, c.ulError) << strWhat;
        EXPECT_EQ(ulData, 0u) << strWhat;
        EXPECT_EQ(ulError, c.ulError) << strWhat;
    }
    EXPECT_TRUE(QueryFormat().fHas) << "the text is still there";
}

// The process that reads a store file cut short under its view ends
// through its exit list with the failure status; a bus error that is no
// read of the store keeps its default action.
TEST_F(StoreTest, AFileCutShortWhileMappedEndsTheReaderInOrder)
{
#ifdef __SANITIZE_ADDRESS__
    const int iForeign = 1;         // AddressSanitizer's handler was there first
#else
    const int iForeign = -SIGBUS;   // the default action
#endif
    const struct {
        const char *pszHow;
        int iStatus;       // exit status, or -signal
        const char *pszOut;
    } aCase[] = {
        { "cut", 8, "reading\nroutine 2\n" },
        { "elsewhere", iForeign, "reading\n" },
        { "sent", iForeign, "raising\n" },
    };

    for (auto &c : aCase) {
        std::string strOut;
        int iWait = RunProbe({ "bus-error", c.pszHow }, &strOut);
        int iStatus = WIFEXITED(iWait) ? WEXITSTATUS(iWait)
                      : WIFSIGNALED(iWait) ? -WTERMSIG(iWait) : 999;
        EXPECT_EQ(iStatus, c.iStatus) << c.pszHow << ": " << strOut;
        EXPECT_EQ(strOut, c.pszOut) << c.pszHow;
    }
}

class DesktopTest : public LayerTest {};

TEST_F(DesktopTest, ARelativeDesktopIsRefused)
{
    char szCwd[4096];
    ASSERT_NE(getcwd(szCwd, sizeof szCwd), nullptr);
    ASSERT_EQ(chdir(strTmp.c_str()), 0);

    for (const char *pszPath : { "desktop", "./desktop", "a/b", "." }) {
        setenv("BORDEX_DESKTOP", pszPath, 1);
        HQUEUE hq;
        EXPECT_EQ(WinInitialize(0), NULLHANDLE) << pszPath;
        EXPECT_NE(DosCreateQueue(&hq, QUE_FIFO, "\\QUEUES\\RELATIVE"), (APIRET) NO_ERROR)
            << pszPath;
    }
    EXPECT_EQ(chdir(szCwd), 0);
    EXPECT_EQ(ListDir(strTmp), std::vector<std::string>{}) << "a desktop was made";
}

}  // namespace
}  // namespace platformtest
