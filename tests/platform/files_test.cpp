// File and pipe handles: kinds, whole writes, retries, errors, and the
// layer's own descriptors kept out of reach.

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "os2_faults.h"
#include "same_bytes.h"
#include "support.h"

namespace platformtest {
namespace {

// Ignores SIGPIPE for the length of each test and then puts the previous handling back, so that a
// write to a pipe without a reader returns an error instead of ending the test program.
class FilesTest : public LayerTest {
protected:
    void SetUp() override
    {
        LayerTest::SetUp();
        // As the runtime's start-up arranges: a broken pipe is an error.
        struct sigaction sa = {};
        sa.sa_handler = SIG_IGN;
        sigaction(SIGPIPE, &sa, &saPipe);
    }
    void TearDown() override
    {
        sigaction(SIGPIPE, &saPipe, nullptr);
        LayerTest::TearDown();
    }
    struct sigaction saPipe;
};

TEST_F(FilesTest, HandleTypeTellsDevicesFromFilesAndPipes)
{
    int afdPipe[2], afdSock[2];
    ASSERT_EQ(pipe(afdPipe), 0);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, afdSock), 0);
    std::string strFile = strTmp + "/file";
    int fdFile = open(strFile.c_str(), O_RDWR | O_CREAT, 0600);
    int fdNull = open("/dev/null", O_RDWR);
    int fdDir = open(strTmp.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fdFile, 0);

    // A socket is expected to count as a pipe and a directory as a file; there is no kind of their
    // own for them here.
    struct {
        const char *pszWhat;
        int fd;
        ULONG ulType;
    } aCase[] = {
        { "/dev/null", fdNull, HANDTYPE_DEVICE },
        { "pipe", afdPipe[0], HANDTYPE_PIPE },
        { "socket", afdSock[0], HANDTYPE_PIPE },
        { "regular file", fdFile, HANDTYPE_FILE },
        { "directory", fdDir, HANDTYPE_FILE },
    };
    for (auto &c : aCase) {
        // Preset to a value that matches none of the expected kinds in its low byte, so a call
        // that leaves ulType unwritten fails the comparison. Only the low byte is compared, since
        // the upper bits may carry flags.
        ULONG ulType = 0xFFFF, ulAttr = 0xFFFF;
        EXPECT_EQ(DosQueryHType((HFILE) c.fd, &ulType, &ulAttr), (APIRET) NO_ERROR) << c.pszWhat;
        EXPECT_EQ(ulType & 0xFF, c.ulType) << c.pszWhat;
    }

    ULONG ulType, ulAttr;
    // Nothing is opened between this close and the query, so the number still belongs to no open
    // descriptor when it is tested.
    close(fdDir);
    EXPECT_EQ(DosQueryHType((HFILE) fdDir, &ulType, &ulAttr), (APIRET) ERROR_INVALID_HANDLE)
        << "a closed handle";
    EXPECT_EQ(DosQueryHType(0x80000000UL, &ulType, &ulAttr), (APIRET) ERROR_INVALID_HANDLE);
    for (int fd : { afdPipe[0], afdPipe[1], afdSock[0], afdSock[1], fdFile, fdNull })
        close(fd);
}

TEST_F(FilesTest, PipeEndsAreNeverStandardHandles)
{
    int afdSaved[3];
    HFILE hRead = 0, hWrite = 0;
    APIRET rc;

    // With the three standard handles closed, a pipe would otherwise
    // take descriptors 0 and 1.
    for (int i = 0; i < 3; i++)
        afdSaved[i] = fcntl(i, F_DUPFD_CLOEXEC, 10);
    // The copies were made at 10 or above, so they do not fill the slots being emptied here. Until
    // the loop below restores the three, nothing may print or assert, which is why the result goes
    // into rc and is checked later.
    close(0);
    close(1);
    close(2);
    rc = DosCreatePipe(&hRead, &hWrite, 4);
    for (int i = 0; i < 3; i++) {
        // dup2 does not pass on the close-on-exec flag of the copy, so the restored standard
        // handles stay inheritable.
        dup2(afdSaved[i], i);
        close(afdSaved[i]);
    }

    ASSERT_EQ(rc, (APIRET) NO_ERROR);
    EXPECT_GE(hRead, 3u);
    EXPECT_GE(hWrite, 3u);
    // Inheritable by sessions alone (ChildrenTest.PipeHandlesGoToSessionsOnly):
    // close-on-exec for anything else the process starts.
    EXPECT_NE(fcntl((int) hRead, F_GETFD) & FD_CLOEXEC, 0) << "read end reaches any program";
    EXPECT_NE(fcntl((int) hWrite, F_GETFD) & FD_CLOEXEC, 0) << "write end reaches any program";

    ULONG ul = 0x11223344, ulBack = 0, ulActual = 0;
    EXPECT_EQ(DosWrite(hWrite, &ul, 4, &ulActual), (APIRET) NO_ERROR);
    EXPECT_EQ(ulActual, 4u);
    EXPECT_EQ(DosRead(hRead, &ulBack, 4, &ulActual), (APIRET) NO_ERROR);
    EXPECT_EQ(ulBack, ul);
    // Must come before the next read: as long as a write end is open, reading an empty pipe waits
    // instead of returning 0 bytes.
    EXPECT_EQ(DosClose(hWrite), (APIRET) NO_ERROR);
    EXPECT_EQ(DosRead(hRead, &ulBack, 4, &ulActual), (APIRET) NO_ERROR);
    EXPECT_EQ(ulActual, 0u) << "end of input is a read of 0 bytes";
    EXPECT_EQ(DosClose(hRead), (APIRET) NO_ERROR);
    EXPECT_EQ(DosClose(hRead), (APIRET) ERROR_INVALID_HANDLE) << "closed twice";
}

TEST_F(FilesTest, WriteDeliversTheWholeCountThroughAPipe)
{
    HFILE hRead, hWrite;
    const ULONG cb = 1 << 20;    // far more than a pipe holds
    std::vector<char> vchOut(cb), vchIn;
    ULONG ulActual = 0;

    for (ULONG i = 0; i < cb; i++)
        vchOut[i] = (char) (i * 13);
    ASSERT_EQ(DosCreatePipe(&hRead, &hWrite, 4), (APIRET) NO_ERROR);
    // The reader has to run beside the write. The pipe cannot hold 1 MiB, so a write that delivers
    // everything would wait forever if reading began only afterwards.
    std::thread reader([&] {
        char ach[7000];
        ssize_t n;
        while ((n = read((int) hRead, ach, sizeof ach)) > 0)
            vchIn.insert(vchIn.end(), ach, ach + n);
    });
    EXPECT_EQ(DosWrite(hWrite, vchOut.data(), cb, &ulActual), (APIRET) NO_ERROR);
    EXPECT_EQ(ulActual, cb);
    // Closing the write end gives the reader its end of input; joining first would hang, because
    // its loop ends only when read returns 0 or fails.
    DosClose(hWrite);
    reader.join();
    EXPECT_TRUE(vchIn == vchOut) << "received " << vchIn.size() << " bytes";
    DosClose(hRead);
}

// Returns the file's bytes, or an empty string if it cannot be opened. A read error ends the loop
// like the end of the file, so the caller notices it only by comparing the contents.
std::string ReadWholeFile(const std::string &strPath)
{
    std::string str;
    char ach[65536];
    int fd = open(strPath.c_str(), O_RDONLY);
    ssize_t n;
    while (fd >= 0 && (n = read(fd, ach, sizeof ach)) > 0)
        str.append(ach, (size_t) n);
    if (fd >= 0)
        close(fd);
    return str;
}

// Takes the place of sendfile(2) and fails at once with EINVAL, which the real call also gives for
// descriptors it cannot serve. The writer must then deliver the bytes in another way.
ssize_t SendfileRefused(int, int, off_t *, size_t)
{
    errno = EINVAL;
    return -1;
}

// A large write from a shared object may go from the object's file rather
// than from memory; every kind of handle receives exactly the same bytes,
// also from inside the object, and also where the file road is closed
// (a file opened for appending, or no sendfile at all).
TEST_F(FilesTest, WriteFromASharedObjectDeliversTheSameBytes)
{
    // The start lies 57 bytes into a page (12345 = 3 * 4096 + 57) and the length is no multiple of
    // a page either, so a road that handles only whole pages would show. The range ends at
    // 2110274, well inside the 3145728 bytes of the object.
    const ULONG cbObject = 3 << 20, offStart = 12345, cb = (2 << 20) + 777;
    PVOID pv = nullptr;
    ASSERT_EQ(DosAllocSharedMem(&pv, nullptr, cbObject,
                                OBJ_GETTABLE | PAG_READ | PAG_WRITE | PAG_COMMIT),
              (APIRET) NO_ERROR);
    // The i / 4093 term shifts the pattern as it goes on, so that data taken from a wrong page
    // differs. Offset 0 holds 0, whereas offset 4096 holds the low byte of 28672 + 1, which is 1;
    // with i * 7 alone both would be 0.
    for (ULONG i = 0; i < cbObject; i++)
        ((char *) pv)[i] = (char) (i * 7 + i / 4093);
    const std::string strExpected((char *) pv + offStart, cb);
    const std::string strFile = strTmp + "/out";

    struct {
        const char *pszWhat;
        int flOpen;
        bool fRefuseSendfile;
    } aCase[] = {
        { "regular file", O_WRONLY | O_CREAT | O_TRUNC, false },
        { "file opened for appending", O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, false },
        { "no sendfile", O_WRONLY | O_CREAT | O_TRUNC, true },
    };
    // All cases write the same path. O_TRUNC in each of them empties it first, so no case can pass
    // on the bytes of the one before, the appending one included.
    for (auto &c : aCase) {
        int fd = open(strFile.c_str(), c.flOpen, 0600);
        ULONG ulActual = 0;
        ASSERT_GE(fd, 0);
        if (c.fRefuseSendfile)
            os2_syscall_set("sendfile", reinterpret_cast<void *>(SendfileRefused));
        EXPECT_EQ(DosWrite((HFILE) fd, (char *) pv + offStart, cb, &ulActual),
                  (APIRET) NO_ERROR) << c.pszWhat;
        // Takes the replacement out before anything else is done, so neither the comparison nor
        // the next case runs with it.
        os2_syscall_reset();
        EXPECT_EQ(ulActual, cb) << c.pszWhat;
        close(fd);
        EXPECT_TRUE(testsupport::SameBytes(ReadWholeFile(strFile), strExpected)) << c.pszWhat;
    }

    HFILE hRead, hWrite;
    ULONG ulActual = 0;
    std::string strIn;
    ASSERT_EQ(DosCreatePipe(&hRead, &hWrite, 4), (APIRET) NO_ERROR);
    std::thread reader([&] {
        char ach[7000];
        ssize_t n;
        while ((n = read((int) hRead, ach, sizeof ach)) > 0)
            strIn.append(ach, (size_t) n);
    });
    EXPECT_EQ(DosWrite(hWrite, (char *) pv + offStart, cb, &ulActual), (APIRET) NO_ERROR);
    EXPECT_EQ(ulActual, cb);
    DosClose(hWrite);
    reader.join();
    DosClose(hRead);
    EXPECT_TRUE(testsupport::SameBytes(strIn, strExpected)) << "through a pipe";
    DosFreeMem(pv);
}

// Replacement write(2)s that fail in chosen ways, for the retry and
// short-count rules.
int iWriteCall;
// Fails the first call with EINTR and hands each later one to the real write. That one is fetched
// through os2_syscall_original, since this function stands in its place while it is installed.
ssize_t WriteEintrOnce(int fd, const void *pv, size_t cb)
{
    if (iWriteCall++ == 0) {
        errno = EINTR;
        return -1;
    }
    auto pfn = reinterpret_cast<ssize_t (*)(int, const void *, size_t)>(
        os2_syscall_original("write"));
    return pfn(fd, pv, cb);
}
// Writes half of what the first call is given and reports a full disk from then on. For the 100
// bytes of the test that makes 50 written, then ENOSPC for the rest.
ssize_t WriteHalfThenNoSpace(int fd, const void *pv, size_t cb)
{
    if (iWriteCall++ == 0) {
        auto pfn = reinterpret_cast<ssize_t (*)(int, const void *, size_t)>(
            os2_syscall_original("write"));
        return pfn(fd, pv, cb / 2);
    }
    errno = ENOSPC;
    return -1;
}
ssize_t WriteNoSpace(int, const void *, size_t)
{
    errno = ENOSPC;
    return -1;
}
ssize_t WriteIoError(int, const void *, size_t)
{
    errno = EIO;
    return -1;
}

TEST_F(FilesTest, WriteRetriesInterruptionsAndReportsShortCounts)
{
    // A full disk is no error code here: the call succeeds with a count below the one asked for,
    // even 0. A device error does return a code and leaves the caller's count alone, hence the
    // expected 0xDEAD, the value set before the call.
    struct {
        const char *pszWhat;
        ssize_t (*pfn)(int, const void *, size_t);
        APIRET rc;
        ULONG ulActual;
    } aCase[] = {
        { "interrupted, then written", WriteEintrOnce, NO_ERROR, 100 },
        { "half written, then disk full", WriteHalfThenNoSpace, NO_ERROR, 50 },
        { "disk full at once", WriteNoSpace, NO_ERROR, 0 },
        { "device error", WriteIoError, ERROR_GEN_FAILURE, 0xDEAD },
    };
    std::string strFile = strTmp + "/out";
    char ach[100];
    memset(ach, 'x', sizeof ach);

    for (auto &c : aCase) {
        int fd = open(strFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ULONG ulActual = 0xDEAD;

        // The replacements act on their first call only as long as the counter is 0, so it is
        // cleared for each case.
        iWriteCall = 0;
        ASSERT_EQ(os2_syscall_set("write", reinterpret_cast<void *>(c.pfn)), 0);
        EXPECT_EQ(DosWrite((HFILE) fd, ach, sizeof ach, &ulActual), c.rc) << c.pszWhat;
        EXPECT_EQ(ulActual, c.ulActual) << c.pszWhat;
        os2_syscall_reset();
        close(fd);
    }
}

TEST_F(FilesTest, WriteToAPipeWithoutReaderIsABrokenPipe)
{
    HFILE hRead, hWrite;
    ULONG ulActual = 0;

    ASSERT_EQ(DosCreatePipe(&hRead, &hWrite, 4), (APIRET) NO_ERROR);
    // With the only read end gone, the kernel answers a write with EPIPE and SIGPIPE. The signal
    // is ignored by SetUp, which leaves the error for DosWrite to translate.
    DosClose(hRead);
    EXPECT_EQ(DosWrite(hWrite, "abc", 3, &ulActual), (APIRET) ERROR_BROKEN_PIPE);
    DosClose(hWrite);
}

// Calls of ReadEintrOnce so far; the test sets it to 0 before installing the function.
int iReadCall;
ssize_t ReadEintrOnce(int fd, void *pv, size_t cb)
{
    if (iReadCall++ == 0) {
        errno = EINTR;
        return -1;
    }
    auto pfn = reinterpret_cast<ssize_t (*)(int, void *, size_t)>(
        os2_syscall_original("read"));
    return pfn(fd, pv, cb);
}

TEST_F(FilesTest, ReadRetriesInterruptions)
{
    HFILE hRead, hWrite;
    ULONG ulActual = 0;
    // Zeroed and larger than the 4 bytes sent, so that the text read is terminated for
    // EXPECT_STREQ.
    char ach[8] = {};

    ASSERT_EQ(DosCreatePipe(&hRead, &hWrite, 4), (APIRET) NO_ERROR);
    // Filled by the plain system call, so the data is already waiting and the retried read returns
    // without a second thread.
    ASSERT_EQ(write((int) hWrite, "data", 4), 4);
    iReadCall = 0;
    os2_syscall_set("read", reinterpret_cast<void *>(ReadEintrOnce));
    EXPECT_EQ(DosRead(hRead, ach, sizeof ach, &ulActual), (APIRET) NO_ERROR);
    EXPECT_EQ(ulActual, 4u);
    EXPECT_STREQ(ach, "data");
    os2_syscall_reset();
    DosClose(hRead);
    DosClose(hWrite);
}

TEST_F(FilesTest, TheLayersOwnDescriptorsAreNoHandles)
{
    HAB hab = WinInitialize(0);
    ASSERT_NE(hab, NULLHANDLE);

    // Find the descriptor the layer holds on the desktop directory.
    int fdDesktop = -1;
    for (auto &strName : ListDir("/proc/self/fd")) {
        char szTarget[4096];
        // readlink does not terminate its result, so the string is built from the returned length.
        // Entries whose link can no longer be read give -1 and are passed over.
        ssize_t cch = readlink(("/proc/self/fd/" + strName).c_str(), szTarget,
                               sizeof szTarget - 1);
        if (cch > 0 && std::string(szTarget, (size_t) cch) == strDesktop)
            fdDesktop = std::stoi(strName);
    }
    ASSERT_GE(fdDesktop, 3) << "the desktop is not held open above the standard handles";
    EXPECT_NE(fcntl(fdDesktop, F_GETFD) & FD_CLOEXEC, 0) << "desktop handle inheritable";

    ULONG ulActual, ulType, ulAttr;
    char ch;
    // The four calls must refuse the number although the descriptor is open. The fcntl after them
    // fails with -1 on a closed descriptor and so proves that DosClose did not merely report an
    // error but left it alone.
    EXPECT_EQ(DosClose((HFILE) fdDesktop), (APIRET) ERROR_INVALID_HANDLE);
    EXPECT_EQ(DosRead((HFILE) fdDesktop, &ch, 1, &ulActual), (APIRET) ERROR_INVALID_HANDLE);
    EXPECT_EQ(DosWrite((HFILE) fdDesktop, &ch, 1, &ulActual), (APIRET) ERROR_INVALID_HANDLE);
    EXPECT_EQ(DosQueryHType((HFILE) fdDesktop, &ulType, &ulAttr), (APIRET) ERROR_INVALID_HANDLE);
    EXPECT_GE(fcntl(fdDesktop, F_GETFD), 0) << "the layer's descriptor was closed";
    WinTerminate(hab);
}

}  // namespace
}  // namespace platformtest
