/*
 * term_client.cpp - the bridge's terminal side: the clipboard of the
 * terminal in front of the user, reached with OSC 52 through the
 * controlling terminal (/dev/tty), for a session without a desktop of its
 * own (logged in with ssh).
 *
 * The terminal is a mirror (bridge.h): the store stays the clipboard of
 * this machine, and every new text (and every emptying) is sent to the
 * terminal as well.  Reads ask the terminal only when the user allows it
 * (BORDEX_TERMINAL=read), since most terminals refuse or prompt; else they
 * read the store.
 *
 * When (Address):  BORDEX_TERMINAL is off -> never; TERM is linux or dumb
 * -> never; on or read -> yes; auto (the default, or any other value) ->
 * when the session is remote (SSH_CONNECTION or SSH_TTY).  The core asks
 * only when no desktop is named.  The address handed down is
 * "write,WRAP" or "read,WRAP", WRAP one of plain, tmux, screen (TMUX,
 * else STY, set).  Connect opens /dev/tty: no controlling terminal (cron,
 * setsid) means no terminal side, and the store alone.
 *
 * Writing sends the whole sequence with one write loop on /dev/tty, never
 * standard output, with a deadline (a terminal that does not read must
 * not hang the writer); SIGTTOU is ignored meanwhile, so a writer in the
 * background is not stopped.  A text larger than BORDEX_TERMINAL_MAX
 * bytes is not sent at all: one line on standard error says so, and the
 * store holds it.
 *
 * Reading (only from the foreground) puts the terminal in raw mode without
 * echo, so no byte of the answer is shown or taken as a signal, asks, and
 * reads the answer with a deadline (MS_ANSWER for the start and for every
 * next piece, and the transfer's whole bound); an answer that fails is
 * read on to its end and dropped, what is left is discarded, and the mode
 * restored before returning.  A signal that would
 * end the process restores the mode first, and so does the end of the
 * process that started this one (the parent-death signal is SIGHUP while
 * the terminal is raw).  SIGKILL alone leaves it raw.
 */

#include "bridge_internal.h"
#include "term_osc52.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <strings.h>
#include <sys/prctl.h>
#include <termios.h>
#include <unistd.h>

namespace term {

namespace {

using bridge::Found;
using bridge::NowMs;
using bridge::Sink;
using bridge::TransferClock;

const char szTerminalVar[] = "BORDEX_TERMINAL";
const char szMaxVar[] = "BORDEX_TERMINAL_MAX";
const char szTty[] = "/dev/tty";

/* The largest text sent by default: 750,000 bytes are 1,000,000 base64
 * characters, which tmux (its input buffer is 1 MiB) and terminals that
 * stop at about a megabyte take. */
const size_t CB_SEND_MAX_DEFAULT = 750000;
/* How long the terminal may take to start its answer, and each next
 * piece of it. */
const int MS_ANSWER = 1000;
/* Pieces of the store file encoded at a time: a multiple of three, so
 * the pieces' base64 forms join. */
const size_t CB_ENCODE_PIECE = 3 * 65536;

const char *const apszWrap[] = { "plain", "tmux", "screen" };

struct Terminal {
    int  fd = -1;          /* /dev/tty, non-blocking */
    bool fRead = false;    /* the user lets it be read */
    Wrap wrap = WRAP_NONE;
};

Terminal tty;

/* The terminal's mode while it is raw, for the signal handler. */
volatile sig_atomic_t fRaw;
int                   fdRaw = -1;
struct termios        termiosSaved;

const int aiEndingSignal[] = { SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE,
                               SIGALRM, SIGUSR1, SIGUSR2 };
struct sigaction aActionSaved[sizeof aiEndingSignal / sizeof aiEndingSignal[0]];

/* ========================================================= the decision */

bool IsWord(const char *psz, const char *pszWord)
{
    return psz != nullptr && strcasecmp(psz, pszWord) == 0;
}

bool IsSet(const char *pszVar)
{
    const char *psz = getenv(pszVar);

    return psz != nullptr && *psz != '\0';
}

bool Address(std::string *pstrAddress)
{
    const char *pszUse = getenv(szTerminalVar);
    const char *pszTerm = getenv("TERM");
    bool fRead = IsWord(pszUse, "read");
    bool fAsked = fRead || IsWord(pszUse, "on");

    if (bridge::SwitchedOff(szTerminalVar) || IsWord(pszTerm, "linux") ||
        IsWord(pszTerm, "dumb"))
        return false;
    if (!fAsked && !IsSet("SSH_CONNECTION") && !IsSet("SSH_TTY"))
        return false;
    *pstrAddress = fRead ? "read," : "write,";
    *pstrAddress += apszWrap[IsSet("TMUX") ? WRAP_TMUX : IsSet("STY") ? WRAP_SCREEN
                                                                      : WRAP_NONE];
    return true;
}

bool Connect(const char *pszAddress, int64_t msDeadline, std::string *pstrWhy)
{
    std::string strAddress = pszAddress;
    size_t iComma = strAddress.find(',');
    std::string strUse = strAddress.substr(0, iComma);
    int iWrap = -1;
    unsigned fl;

    (void) msDeadline;    /* opening /dev/tty does not wait */
    (void) pstrWhy;       /* a terminal that cannot be opened is not there */
    if (iComma == std::string::npos || (strUse != "read" && strUse != "write"))
        return false;
    for (int i = 0; i < 3; i++)
        if (strAddress.compare(iComma + 1, std::string::npos, apszWrap[i]) == 0)
            iWrap = i;
    if (iWrap < 0)
        return false;

    fl = bridge::FillStandardHandles();
    tty.fd = open(szTty, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    bridge::ReleaseStandardHandles(fl);
    if (tty.fd >= 0 && !isatty(tty.fd)) {
        close(tty.fd);
        tty.fd = -1;
    }
    tty.fRead = strUse == "read";
    tty.wrap = (Wrap) iWrap;
    return tty.fd >= 0;
}

/* ============================================================ writing */

/* Writes all of str to the terminal by the transfer's deadline. */
bool SendAll(const std::string &str)
{
    struct sigaction actIgnore = {}, actSaved;
    TransferClock clock;
    size_t cbDone = 0;
    bool fDone = true;

    actIgnore.sa_handler = SIG_IGN;
    sigaction(SIGTTOU, &actIgnore, &actSaved);
    clock.Start();
    while (cbDone < str.size() && fDone) {
        ssize_t cb = write(tty.fd, str.data() + cbDone, str.size() - cbDone);

        if (cb > 0) {
            cbDone += (size_t) cb;
            clock.Progress((size_t) cb);
        } else if (cb < 0 && errno == EAGAIN) {
            fDone = bridge::PollUntil(tty.fd, POLLOUT, clock.Deadline());
        } else if (cb < 0 && errno == EINTR) {
            continue;
        } else {
            fDone = false;
        }
    }
    sigaction(SIGTTOU, &actSaved, nullptr);
    return fDone;
}

/* The most text the terminal is sent: BORDEX_TERMINAL_MAX (bytes, or with
 * K or M for binary multiples), else the default; a value that is not one
 * of these is ignored. */
size_t SendMax()
{
    const char *psz = getenv(szMaxVar);
    char *pszEnd = nullptr;
    unsigned long long ull;

    if (psz == nullptr || *psz < '0' || *psz > '9')
        return CB_SEND_MAX_DEFAULT;
    errno = 0;
    ull = strtoull(psz, &pszEnd, 10);
    if (errno != 0)
        return CB_SEND_MAX_DEFAULT;
    if ((*pszEnd == 'K' || *pszEnd == 'k') && pszEnd[1] == '\0' && ull < (1ULL << 40))
        return (size_t) (ull << 10);
    if ((*pszEnd == 'M' || *pszEnd == 'm') && pszEnd[1] == '\0' && ull < (1ULL << 30))
        return (size_t) (ull << 20);
    return *pszEnd == '\0' ? (size_t) ull : CB_SEND_MAX_DEFAULT;
}

bool Mirror(int fdText, off_t offText, size_t cbText)
{
    std::string strBase64, strPiece;
    size_t cbMax = SendMax();
    size_t cbDone = 0;

    if (cbText > cbMax) {
        fprintf(stderr, "%s: the text (%zu bytes) is larger than the terminal is "
                        "sent (%s=%zu): its clipboard was left as it was\n",
                program_invocation_name, cbText, szMaxVar, cbMax);
        return true;
    }
    strBase64.reserve((cbText + 2) / 3 * 4);
    strPiece.resize(cbText < CB_ENCODE_PIECE ? cbText : CB_ENCODE_PIECE);
    while (cbDone < cbText) {
        size_t cbWant = cbText - cbDone < CB_ENCODE_PIECE ? cbText - cbDone
                                                          : CB_ENCODE_PIECE;
        ssize_t cb = pread(fdText, strPiece.data(), cbWant, offText + (off_t) cbDone);

        if (cb < 0 && errno == EINTR)
            continue;
        /* A file cut short under the writer: nothing is sent. */
        if (cb <= 0 || ((size_t) cb != cbWant && (size_t) cb % 3 != 0))
            return false;
        AppendBase64(&strBase64, strPiece.data(), (size_t) cb);
        cbDone += (size_t) cb;
    }
    return SendAll(SetSequence(strBase64, tty.wrap));
}

bool Empty()
{
    return SendAll(SetSequence("", tty.wrap));
}

/* ============================================================ reading */

Found QueryOwner(const char *pszIdentity)
{
    (void) pszIdentity;
    /* A terminal that may not be read leaves the store the clipboard. */
    return tty.fRead ? bridge::FOUND_OTHER : bridge::FOUND_OURS;
}

bool OwnerHasText(size_t cbMax)
{
    /* Asking costs the terminal's answer (or its prompt): the read asks. */
    (void) cbMax;
    return true;
}

void RestoreOnSignal(int iSignal)
{
    int iErrno = errno;

    if (fRaw)
        tcsetattr(fdRaw, TCSANOW, &termiosSaved);
    fRaw = 0;
    signal(iSignal, SIG_DFL);
    raise(iSignal);           /* delivered when the handler returns */
    errno = iErrno;
}

/* Makes the terminal raw, with the handlers that restore it; false when
 * it cannot be (then nothing was changed). */
bool EnterRaw()
{
    struct termios termiosRaw;
    struct sigaction act = {};

    if (tcgetattr(tty.fd, &termiosSaved) != 0)
        return false;
    termiosRaw = termiosSaved;
    termiosRaw.c_iflag &= ~(tcflag_t) (IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR |
                                       IGNCR | ICRNL | IXON | IXOFF);
    termiosRaw.c_lflag &= ~(tcflag_t) (ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    termiosRaw.c_cc[VMIN] = 1;
    termiosRaw.c_cc[VTIME] = 0;

    act.sa_handler = RestoreOnSignal;
    sigfillset(&act.sa_mask);
    fdRaw = tty.fd;
    for (size_t i = 0; i < sizeof aiEndingSignal / sizeof aiEndingSignal[0]; i++) {
        struct sigaction actOld;

        sigaction(aiEndingSignal[i], nullptr, &actOld);
        aActionSaved[i] = actOld;
        /* A signal the process ignores stays ignored. */
        if (actOld.sa_handler != SIG_IGN)
            sigaction(aiEndingSignal[i], &act, nullptr);
    }
    fRaw = 1;
    if (tcsetattr(tty.fd, TCSANOW, &termiosRaw) != 0) {
        fRaw = 0;
        for (size_t i = 0; i < sizeof aiEndingSignal / sizeof aiEndingSignal[0]; i++)
            sigaction(aiEndingSignal[i], &aActionSaved[i], nullptr);
        return false;
    }
    return true;
}

/* Discards what is left of an answer and restores the mode and the
 * handlers. */
void LeaveRaw()
{
    tcflush(tty.fd, TCIFLUSH);
    tcsetattr(tty.fd, TCSANOW, &termiosSaved);
    fRaw = 0;
    for (size_t i = 0; i < sizeof aiEndingSignal / sizeof aiEndingSignal[0]; i++)
        sigaction(aiEndingSignal[i], &aActionSaved[i], nullptr);
}

/* Whether the bytes hold the end of an answer, BEL or ESC \ (*pfEsc: the
 * bytes before ended with ESC; it tells the same of these). */
bool EndsAnswer(const char *pch, size_t cb, bool *pfEsc)
{
    for (size_t i = 0; i < cb; i++) {
        if (pch[i] == '\x07' || (*pfEsc && pch[i] == '\\'))
            return true;
        *pfEsc = pch[i] == '\x1b';
    }
    return false;
}

/* Reads the answer into the reader until it is whole, or the deadline
 * passes.  An answer that fails is read on and dropped up to its end (from
 * the byte it failed at) while it keeps coming, so that none of its rest
 * is echoed once the mode is restored, or left for the shell to read. */
ReplyReader::State ReadAnswer(ReplyReader *pReader)
{
    TransferClock clock;
    char ach[65536];
    bool fEsc = false, fOver = false;

    clock.Start();
    while (!fOver) {
        int64_t msDeadline = clock.msLastProgress + MS_ANSWER;
        size_t cbUsed;
        ssize_t cb;

        if (clock.Deadline() < msDeadline)
            msDeadline = clock.Deadline();
        if (!bridge::PollUntil(tty.fd, POLLIN, msDeadline))
            break;
        cb = read(tty.fd, ach, sizeof ach);
        if (cb < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (cb <= 0)
            break;
        clock.Progress((size_t) cb);
        if (pReader->Current() != ReplyReader::REPLY_MORE) {
            fOver = EndsAnswer(ach, (size_t) cb, &fEsc);
            continue;
        }
        pReader->Feed(ach, (size_t) cb, &cbUsed);
        if (pReader->Current() == ReplyReader::REPLY_DONE)
            break;
        if (pReader->Current() != ReplyReader::REPLY_MORE)
            fOver = EndsAnswer(ach + cbUsed - 1, (size_t) cb - cbUsed + 1, &fEsc);
    }
    return pReader->Current();
}

int ConvertText(size_t cbMax, size_t *pcbText)
{
    Sink sink;
    ReplyReader reader(&sink);
    pid_t pidParent = getppid();
    int iDeathSignal = 0;
    bool fDone = false;

    /* Only the foreground gets the terminal's answer. */
    if (tty.fd < 0 || tcgetpgrp(tty.fd) != getpgrp())
        return -1;
    sink.fd = bridge::NewTextFile();
    sink.cbMax = cbMax;
    if (sink.fd < 0)
        return -1;
    prctl(PR_GET_PDEATHSIG, &iDeathSignal);
    if (iDeathSignal != 0)
        prctl(PR_SET_PDEATHSIG, SIGHUP);
    if (getppid() == pidParent && EnterRaw()) {
        tcflush(tty.fd, TCIFLUSH);     /* keys typed ahead are no answer */
        fDone = SendAll(szQuery) &&
                ReadAnswer(&reader) == ReplyReader::REPLY_DONE;
        LeaveRaw();
    }
    if (iDeathSignal != 0)
        prctl(PR_SET_PDEATHSIG, iDeathSignal);
    if (!fDone) {
        close(sink.fd);
        return -1;
    }
    *pcbText = sink.cb;
    return sink.fd;
}

} /* namespace */

} /* namespace term */

namespace bridge {

const Backend backendTerminal = {
    szSideTerminal,
    term::Address,
    term::Connect,
    term::QueryOwner,
    term::OwnerHasText,
    term::ConvertText,
    term::Empty,
    term::Mirror,
};

} /* namespace bridge */
