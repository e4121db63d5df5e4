// os2probe: the child process of the platform layer's tests.  Its first
// argument names what it does; it reports on standard output (or, when it
// runs as a session, on the pipe handle named by PROBE_FD or its argument).

#include <cassert>
#include <cerrno>
#include <cstdarg>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "os2.h"
#include "os2_faults.h"

namespace {

// Unbuffered output, so that it is there even when the process aborts.
void Say(const char *pszFormat, ...) __attribute__((format(printf, 1, 2)));
void Say(const char *pszFormat, ...)
{
    char sz[4096];
    va_list args;

    va_start(args, pszFormat);
    int cch = vsnprintf(sz, sizeof sz, pszFormat, args);
    va_end(args);
    if (cch > 0 && write(1, sz, (size_t) cch) < 0)
        _exit(99);
}

void SayOn(int fd, const char *pszFormat, ...) __attribute__((format(printf, 2, 3)));
void SayOn(int fd, const char *pszFormat, ...)
{
    char sz[4096];
    va_list args;

    va_start(args, pszFormat);
    int cch = vsnprintf(sz, sizeof sz, pszFormat, args);
    va_end(args);
    if (cch > 0 && write(fd, sz, (size_t) cch) < 0)
        _exit(99);
}

// Reads byte by byte, so nothing behind the newline is taken from the pipe. An empty line gives an
// empty string, input that has ended gives "<eof>", and a last line without a newline is returned
// as it is, with "<eof>" on the next call.
std::string ReadStdinLine()
{
    std::string str;
    char ch;

    while (read(0, &ch, 1) == 1) {
        if (ch == '\n')
            return str;
        str += ch;
    }
    return str.empty() ? "<eof>" : str;
}

// ---------------------------------------------------------- exit lists

void RoutineSay(ULONG ulTermCode)
{
    Say("routine %lu\n", (unsigned long) ulTermCode);
    DosExitList(EXLST_EXIT, nullptr);
}

void RoutineA(ULONG) { Say("A\n"); DosExitList(EXLST_EXIT, nullptr); }
void RoutineB(ULONG) { Say("B\n"); DosExitList(EXLST_EXIT, nullptr); }
void RoutineC(ULONG) { Say("C\n"); DosExitList(EXLST_EXIT, nullptr); }
void RoutineD(ULONG) { Say("D\n"); DosExitList(EXLST_EXIT, nullptr); }
void RoutineReturns(ULONG) { Say("returns\n"); }

void RoutineAsserts(ULONG)
{
    Say("asserting\n");
    assert(!"check inside the routine");
}

void RoutineAfterExit(ULONG)
{
    Say("routine\n");
    DosExitList(EXLST_EXIT, nullptr);
    Say("came back\n");
}

int ExitList(const std::string &strHow)
{
    if (strHow == "order") {
        // The high byte is the order code, the low byte the function. B and C share code 0x10,
        // which brings out how equal codes are ordered; A has 0x20 and RoutineReturns 0x30. D,
        // with the highest code, is taken out again and must not print.
        DosExitList(0x2000 | EXLST_ADD, RoutineA);
        DosExitList(0x1000 | EXLST_ADD, RoutineB);
        DosExitList(0x1000 | EXLST_ADD, RoutineC);
        DosExitList(0x8000 | EXLST_ADD, RoutineD);
        DosExitList(0x3000 | EXLST_ADD, RoutineReturns);
        DosExitList(EXLST_REMOVE, RoutineD);
        return 0;
    }
    if (strHow == "routine-asserts") {
        // The asserting routine has the lower order code, 0x9F against 0xA0, so RoutineSay is
        // still due when the assertion fails, and its line shows whether the list went on.
        DosExitList(0x9F00 | EXLST_ADD, RoutineAsserts);
        DosExitList(0xA000 | EXLST_ADD, RoutineSay);
        return 0;
    }
    if (strHow == "exit-not-faulted") {
        DosExitList(0x9F00 | EXLST_ADD, RoutineAfterExit);
        // Set only after the registration, so that the fault rule cannot touch the EXLST_ADD call
        // and is left for the calls made while the list runs.
        if (os2_fault_set("DosExitList=13") != 0)
            return 50;
        return 0;
    }

    if (strHow == "assert-unregistered")
        assert(!"check before any routine");

    if (DosExitList(0x9F00 | EXLST_ADD, RoutineSay) != NO_ERROR)
        return 40;
    // printf instead of Say: the text waits in the stdio buffer, so where it lands among the
    // directly written lines, or whether it appears at all, tells when the buffer was flushed.
    printf("buffered\n");      // standard output is a pipe: fully buffered
    if (strHow == "return")
        return 0;
    if (strHow == "exit")
        exit(5);
    if (strHow == "assert")
        assert(!"failed check");
    return 41;
}

// ------------------------------------------------------------ clipboard

HAB Connect()
{
    HAB hab = WinInitialize(0);

    if (hab == NULLHANDLE) {
        Say("no desktop\n");
        exit(30);
    }
    return hab;
}

// Copies cb bytes into a new giveable shared object and hands its address to the clipboard, which
// each caller has opened first. For text, cb has to count the closing zero: "abc" is passed with
// 4. The clipboard word is a 32-bit ULONG, so the cast keeps the address only if it lies below 4
// GB.
bool SetText(HAB hab, const char *pch, ULONG cb, ULONG fmt = CF_TEXT)
{
    PVOID p;

    if (DosAllocSharedMem(&p, nullptr, cb, PAG_COMMIT | OBJ_GIVEABLE |
                                                PAG_READ | PAG_WRITE) != NO_ERROR)
        return false;
    memcpy(p, pch, cb);
    return WinSetClipbrdData(hab, (ULONG) (uintptr_t) p, fmt, CFI_POINTER);
}

std::string TextOf(HAB hab)
{
    ULONG ul = WinQueryClipbrdData(hab, CF_TEXT);
    return ul == 0 ? "(none)" : (const char *) (uintptr_t) ul;
}

int HoldClipboard()
{
    HAB hab = Connect();

    if (!WinOpenClipbrd(hab))
        return 31;
    Say("open\n");
    for (;;) {
        // One command a line: "set abc" stores "abc" as 4 bytes. Any other line, including "<eof>"
        // at the end of input, ends the process without closing, so a clipboard still open then
        // stays open up to the exit.
        std::string strCmd = ReadStdinLine();
        if (strCmd.compare(0, 4, "set ") == 0) {
            std::string strText = strCmd.substr(4);
            Say(SetText(hab, strText.c_str(), (ULONG) strText.size() + 1)
                    ? "set\n" : "set failed\n");
        } else if (strCmd == "close") {
            WinCloseClipbrd(hab);
            Say("closed\n");
        } else {
            return 0;
        }
    }
}

int OpenClipboard()
{
    HAB hab = Connect();

    // Written before the call that may block, so the test knows how far the process has come.
    Say("trying\n");
    if (!WinOpenClipbrd(hab))
        return 31;
    Say("got %s\n", TextOf(hab).c_str());
    return 0;
}

int SetTextAndEnd(const char *pszText)
{
    HAB hab = Connect();

    if (!WinOpenClipbrd(hab))
        return 31;
    if (!SetText(hab, pszText, (ULONG) strlen(pszText) + 1))
        return 32;
    Say("set\n");
    return 0;
}

int DieBeforeRename(const char *pszText)
{
    // Replaces renameat2 by a function that kills the process, so it dies at the first rename made
    // through that hook, with everything before it done. SIGKILL cannot be caught, so no exit
    // routine runs. The plus sign turns the lambda, which captures nothing, into the plain
    // function pointer the cast needs.
    os2_syscall_set("renameat2", reinterpret_cast<void *>(
        +[](int, const char *, int, const char *, unsigned) -> int {
            raise(SIGKILL);
            return -1;
        }));
    return SetTextAndEnd(pszText);
}

// Whether standard input has ended (or has something to read).
bool InputEnded()
{
    struct pollfd pfd = { 0, POLLIN, 0 };
    // With a timeout of 0 poll answers at once. A closed pipe counts because POLLHUP is reported
    // unasked; an error return of -1 counts as ended too.
    return poll(&pfd, 1, 0) != 0;
}

// Sets the text cRounds times and says "done"; then goes on setting it
// until its standard input ends, so that it is still writing whenever the
// test reads, at most 100 times as often.  Its last line says which ended
// it.
int Writer(char chLetter, int cRounds)
{
    const ULONG cb = 65536;
    HAB hab = Connect();
    std::string str(cb - 1, chLetter);

    for (int i = 0; i < 100 * cRounds; i++) {
        // With cRounds 5, "done" comes after five finished rounds, the input is looked at from
        // then on, and if it does not end the loop stops after 500. Opening and closing in each
        // round gives other processes their turn.
        if (i == cRounds)
            Say("done\n");
        if (i >= cRounds && InputEnded()) {
            Say("stopped: input ended\n");
            return 0;
        }
        if (!WinOpenClipbrd(hab))
            return 31;
        if (!SetText(hab, str.c_str(), cb))
            return 32;
        WinCloseClipbrd(hab);
    }
    Say("stopped: %d rounds\n", 100 * cRounds);
    return 0;
}

// A store file cut short while its text is mapped: the read that follows
// ends the process through its exit list with status 8.  "cut" names the
// store's file, "elsewhere" a file of the probe's own, "sent" a SIGBUS
// that nobody's read caused.
int BusError(const std::string &strHow)
{
    const ULONG cb = 3 * 4096 + 10;
    std::string strText(cb - 1, 't');
    std::string strDesktop = getenv("BORDEX_DESKTOP") ? getenv("BORDEX_DESKTOP") : "";
    HAB hab = Connect();
    const volatile char *pch;

    // RoutineSay's line is the sign that the process ended through its exit list; the test expects
    // it for "cut" only.
    if (DosExitList(0x9F00 | EXLST_ADD, RoutineSay) != NO_ERROR)
        return 40;
    if (!WinOpenClipbrd(hab) || !SetText(hab, strText.c_str(), cb))
        return 31;
    // Fetched before anything is cut, since the cut has to hit a file that is already mapped.
    pch = (const volatile char *) (uintptr_t) WinQueryClipbrdData(hab, CF_TEXT);
    if (pch == nullptr)
        return 32;

    if (strHow == "elsewhere") {
        std::string strFile = strDesktop + "-own";
        int fd = open(strFile.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        if (fd < 0 || ftruncate(fd, 3 * 4096) != 0)
            return 33;
        // Mapped while the file has three pages, then cut to nothing: the pages stay mapped but
        // have no file behind them, so touching one raises SIGBUS at an address outside the store.
        pch = (const volatile char *) mmap(nullptr, 3 * 4096, PROT_READ, MAP_SHARED, fd, 0);
        if (pch == MAP_FAILED || ftruncate(fd, 0) != 0)
            return 34;
    } else if (strHow == "cut") {
        // Leaves the header page and takes away the data, which starts at file offset 4096.
        if (truncate((strDesktop + "/clipboard/fmt-1").c_str(), 4096) != 0)
            return 35;
    } else if (strHow == "sent") {
        Say("raising\n");
        raise(SIGBUS);
        return 36;
    }
    Say("reading\n");
    Say("read %d\n", pch[4096]);
    return 0;
}

// ------------------------------------------------------------- sessions

// Started as a session: reports what it was given on the handle PROBE_FD.
int SessionReport(int argc, char **argv)
{
    const char *pszFd = getenv("PROBE_FD");
    struct stat stNull, st;
    ULONG ulType, ulAttr;
    int fd;

    if (pszFd == nullptr)
        return 60;
    fd = atoi(pszFd);
    // The first service call takes the layer's own variable out.
    DosQueryHType(0, &ulType, &ulAttr);

    stat("/dev/null", &stNull);
    SayOn(fd, "argv0 %s\n", argv[0]);
    for (int i = 2; i < argc; i++)
        SayOn(fd, "arg [%s]\n", argv[i]);
    for (int i = 0; i <= 1; i++)
        SayOn(fd, "fd%d %s\n", i,
              fstat(i, &st) == 0 && S_ISCHR(st.st_mode) &&
                      st.st_rdev == stNull.st_rdev ? "null" : "other");
    if (fstat(2, &st) == 0)
        SayOn(fd, "fd2 %lu:%lu\n", (unsigned long) st.st_dev,
              (unsigned long) st.st_ino);
    SayOn(fd, "mark %s\n", getenv("PROBE_MARK") ? getenv("PROBE_MARK") : "(unset)");
    SayOn(fd, "objects-var %s\n", getenv("OS2API_SHARED") ? "set" : "unset");
    // The signal mask and the ignored signals, as the kernel shows them.
    if (FILE *pfStatus = fopen("/proc/self/status", "r")) {
        char achLine[256];
        unsigned long long ull;
        while (fgets(achLine, sizeof achLine, pfStatus) != nullptr) {
            if (sscanf(achLine, "SigBlk: %llx", &ull) == 1)
                SayOn(fd, "sigblk %llx\n", ull);
            if (sscanf(achLine, "SigIgn: %llx", &ull) == 1)
                SayOn(fd, "sigign %llx\n", ull);
        }
        fclose(pfStatus);
    }
    SayOn(fd, "end\n");
    close(fd);
    return getenv("PROBE_EXIT") ? atoi(getenv("PROBE_EXIT")) : 0;
}

bool ParseExchange(const char *pszArg, PVOID *ppBase, HFILE *phPipe)
{
    int i1, i2, i3, i4;

    // Each 32-bit value comes as two 16-bit halves, low half first: "1234;18;5;0" gives base 18 *
    // 65536 + 1234 = 0x1204D2 and pipe handle 5. Fewer than four numbers are refused.
    if (sscanf(pszArg, "%d;%d;%d;%d", &i1, &i2, &i3, &i4) != 4)
        return false;
    *ppBase = (PVOID) (uintptr_t) (((ULONG) i2 << 16) | (ULONG) i1);
    *phPipe = ((ULONG) i4 << 16) | (ULONG) i3;
    return true;
}

// The reader's side of the exchange: gets the object, commits and fills
// cb bytes, reports cb on the pipe.
int Reader(const char *pszArg, const char *pszCount)
{
    ULONG cb = (ULONG) strtoul(pszCount, nullptr, 10);
    ULONG ulActual;
    PVOID pBase;
    HFILE hPipe;
    APIRET rc;

    if (!ParseExchange(pszArg, &pBase, &hPipe))
        return 10;
    // The object must be got before its pages can be committed. Each step has its own statuses,
    // with ERROR_INVALID_ADDRESS told apart from other errors.
    rc = DosGetSharedMem(pBase, PAG_READ | PAG_WRITE);
    if (rc != NO_ERROR)
        return rc == ERROR_INVALID_ADDRESS ? 11 : 12;
    rc = DosSetMem(pBase, cb, PAG_COMMIT | PAG_DEFAULT);
    if (rc != NO_ERROR)
        return rc == ERROR_INVALID_ADDRESS ? 13 : 14;
    // A pattern the other side can recompute: bytes 0 and 1 are 3 and 10, byte 37 is 262 mod 256 =
    // 6.
    for (ULONG i = 0; i < cb; i++)
        ((unsigned char *) pBase)[i] = (unsigned char) (i * 7 + 3);
    // Sent after the last byte is filled in, so whoever receives the count finds the data
    // complete. 4 is the size of the ULONG.
    if (DosWrite(hPipe, &cb, sizeof cb, &ulActual) != NO_ERROR || ulActual != 4)
        return 15;
    return 0;
}

// The tool's reader with the clipboard's text: copies it into the object
// it gets, as far as the object takes it, then lets go of the object and
// of the clipboard, and says on the pipe where the text's view lay
// ("in-place": at the object's address, "elsewhere"), whether it copied
// it, whether the view still read the text after the object was let go,
// and whether the object could be got again afterwards.
int CopyText(const char *pszArg)
{
    PVOID pBase;
    HFILE hPipe;
    HAB hab;
    ULONG ulActual;
    const char *psz;
    bool fCopied = false;

    if (!ParseExchange(pszArg, &pBase, &hPipe))
        return 10;
    hab = WinInitialize(0);
    if (hab == NULLHANDLE || !WinOpenClipbrd(hab))
        return 11;
    psz = (const char *) (uintptr_t) WinQueryClipbrdData(hab, CF_TEXT);
    if (psz == nullptr)
        return 12;
    std::string strText = psz;
    ULONG cb = (ULONG) strText.size() + 1;
    bool fInPlace = psz == pBase;
    if (DosGetSharedMem(pBase, PAG_READ | PAG_WRITE) == NO_ERROR &&
        DosSetMem(pBase, cb, PAG_COMMIT | PAG_DEFAULT) == NO_ERROR) {
        memcpy(pBase, psz, cb);
        fCopied = true;
        DosFreeMem(pBase);
    }
    bool fViewKept = strText == psz;
    WinCloseClipbrd(hab);
    bool fGotAgain = DosGetSharedMem(pBase, PAG_READ) == NO_ERROR &&
                     (!fCopied || memcmp(pBase, strText.c_str(), cb) == 0);
    std::string strReport = std::string(fInPlace ? "in-place" : "elsewhere") +
                            (fCopied ? " copied" : " not-copied") +
                            (fViewKept ? " view-kept" : " view-lost") +
                            (fGotAgain ? " got-again" : " not-got") + "\n";
    if (DosWrite(hPipe, strReport.data(), (ULONG) strReport.size(), &ulActual) != NO_ERROR)
        return 15;
    WinTerminate(hab);
    return 0;
}

// Gets the object, says so on the pipe and waits to be killed.
int HoldObject(const char *pszArg)
{
    PVOID pBase;
    HFILE hPipe;
    ULONG ulActual;

    if (!ParseExchange(pszArg, &pBase, &hPipe))
        return 10;
    if (DosGetSharedMem(pBase, PAG_READ | PAG_WRITE) != NO_ERROR ||
        DosSetMem(pBase, 4096, PAG_COMMIT | PAG_DEFAULT) != NO_ERROR)
        return 11;
    *(volatile char *) pBase = 'h';
    DosWrite(hPipe, "ready", 5, &ulActual);
    for (;;)
        pause();
}

// Starts a related session that sleeps, tells its pid and waits.
int StartSleeper()
{
    HQUEUE hq;
    STARTDATA sd;
    ULONG ulSession;
    PID pid;
    char szQueue[] = "\\QUEUES\\PROBE\\SLEEPER";

    // Must come before the start: a session whose TermQ names no existing queue is refused.
    if (DosCreateQueue(&hq, QUE_FIFO, szQueue) != NO_ERROR)
        return 70;
    memset(&sd, 0, sizeof sd);
    sd.Length = 32;
    sd.Related = SSF_RELATED_CHILD;
    sd.FgBg = SSF_FGBG_BACK;
    sd.PgmName = (PSZ) "os2probe.exe";
    sd.PgmInputs = (PBYTE) "sleep";
    sd.TermQ = (PBYTE) szQueue;
    sd.InheritOpt = SSF_INHERTOPT_PARENT;
    sd.SessionType = SSF_TYPE_PM;
    if (DosStartSession(&sd, &ulSession, &pid) != NO_ERROR)
        return 71;
    Say("pid %lu\n", (unsigned long) pid);
    // Stays alive as the session's parent until the test kills it or ends its input.
    ReadStdinLine();
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    std::string strRole = argc > 1 ? argv[1] : "";

    if (strRole == "exitlist" && argc > 2)
        return ExitList(argv[2]);
    if (strRole == "hold-queue" && argc > 2) {
        HQUEUE hq;
        Say("rc %lu\n", (unsigned long) DosCreateQueue(&hq, QUE_FIFO, argv[2]));
        ReadStdinLine();
        return 0;
    }
    if (strRole == "hold-clipboard")
        return HoldClipboard();
    if (strRole == "open-clipboard")
        return OpenClipboard();
    if (strRole == "set-text" && argc > 2)
        return SetTextAndEnd(argv[2]);
    if (strRole == "die-before-rename" && argc > 2)
        return DieBeforeRename(argv[2]);
    if (strRole == "writer" && argc > 3)
        return Writer(argv[2][0], atoi(argv[3]));
    if (strRole == "win-init") {
        Say("%s\n", WinInitialize(0) == NULLHANDLE ? "hab null" : "hab ok");
        return 0;
    }
    if (strRole == "bus-error" && argc > 2)
        return BusError(argv[2]);
    if (strRole == "get-object" && argc > 2) {
        APIRET rc = DosGetSharedMem((PVOID) (uintptr_t) strtoul(argv[2], nullptr, 16),
                                    PAG_READ | PAG_WRITE);
        Say("rc %lu\n", (unsigned long) rc);
        return 0;
    }
    if (strRole == "fd-link" && argc > 2) {
        char sz[256];
        ssize_t cch = readlink(("/proc/self/fd/" + std::string(argv[2])).c_str(), sz,
                               sizeof sz - 1);
        Say("%s\n", cch > 0 ? std::string(sz, (size_t) cch).c_str() : "closed");
        return 0;
    }
    if (strRole == "session-report")
        return SessionReport(argc, argv);
    if (strRole == "reader" && argc > 3)
        return Reader(argv[2], argv[3]);
    if (strRole == "copy-text" && argc > 2)
        return CopyText(argv[2]);
    if (strRole == "hold-object" && argc > 2)
        return HoldObject(argv[2]);
    if (strRole == "start-sleeper")
        return StartSleeper();
    if (strRole == "sleep") {
        for (;;)
            pause();
    }
    if (strRole == "exit-code" && argc > 2)
        return atoi(argv[2]);
    fprintf(stderr, "os2probe: unknown role\n");
    return 2;
}
