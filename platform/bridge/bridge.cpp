/*
 * bridge.cpp - the desktop bridge's core: which side holds CF_TEXT for this
 * process, decided once and handed down to the processes it starts;
 * handing a text to a serving process; and the calls of the clipboard
 * services, passed to the side chosen (bridge_internal.h, Backend).
 *
 * The decision handed down (OS2API_CLIPBOARD, see ExportDecision) is
 *
 *   store                              the desktop's store alone
 *   SIDE;FOUND;IDENTITY;ADDRESS        a side, what its owner was when the
 *                                      starter last asked (none, ours,
 *                                      other, stuck), the identity of our
 *                                      text when ours, the desktop's
 *                                      address (the rest of the value)
 *
 * FOUND "other" may carry what the starter learned of that owner
 * (Learned): ",owner=O" (X: its window), ",type=N" (the text type to ask
 * for), ",text=FD:SIZE" (its text, received into the memory file FD,
 * which the started process inherits) or ",large" (its text is over the
 * bound).  A starter that is not handed a decision itself receives the
 * text of another owner as soon as it finds that the owner offers one
 * (OtherOwnerHasText), so that the reader it starts has the text in hand;
 * a text that cannot be had makes the owner "stuck".  The started process
 * takes what it is handed as its own, so no request goes to the owner
 * twice.
 *
 * A started process (the reader) follows it and takes the owner it names
 * as its own answer where that is safe: "ours" while the store's current
 * text is still that one, "other" with the text in hand, "stuck" as a
 * read that fails at once: no connection at all.  Otherwise it connects
 * to that same desktop itself; when it cannot, its reads fail.  It never
 * uses another clipboard than the one its starter found.  A variable that lies can at most make the
 * reader deliver the desktop's own text, or fail, or deliver a memory
 * file its starter gave it.
 *
 * Handing over (OfferText): the writer starts bordexsel with posix_spawn
 * (the writer may have a large text mapped, which fork would copy the
 * tables of), in a session of its own, with /dev/null as its standard
 * handles, the text's store file as descriptor 3 and the write end of a
 * pipe as descriptor 4, and no other descriptor.  The server reports on
 * the pipe once it owns the selection; the writer waits for that with a
 * deadline, so a read right after a write finds the new text.  A writer
 * that stops waiting leaves the server alone: once the server owns the
 * selection it serves the text (which is in the store already) whether
 * or not its report is read.  Servers that have ended are collected at
 * the writer's next write.
 */

#include "bridge.h"
#include "bridge_internal.h"

#include "crt.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace bridge {

namespace {

/* ====================================================== the decision */

/* DECISION_FAILED: the environment names a desktop, and something there
 * took the connection but refused it or did not answer in time.  Then
 * CF_TEXT has no place: the store is not the clipboard that applications
 * see, so its calls fail rather than use it. */
enum Decision { DECISION_NONE, DECISION_STORE, DECISION_SIDE, DECISION_FAILED };

Decision       decision = DECISION_NONE;
std::string    strFailure;           /* with DECISION_FAILED: the desktop, why */
const Backend *pSide;                /* with DECISION_SIDE */
std::string    strAddress;           /* the side's desktop */
bool           fConnected;           /* pSide is connected to it */
bool           fHanded;              /* decided by the starter */

/* What the last QueryOwner found (or the starter, until then), and the
 * identity of our text when that was ours. */
Found       found = FOUND_NONE;
std::string strFoundIdentity;

/* What was learned of the owner found FOUND_OTHER. */
Learned     learned;

const Backend *const apBackend[] = { &backendWayland, &backendX11, &backendTerminal };

const char *const apszFound[] = { "none", "ours", "other", "stuck" };

/* A descriptor handed down as a received text: a memory file of at least
 * cb bytes, and no standard handle.  It is kept from the processes this
 * one starts unless handed down again. */
bool TakeHandedText(int fd, size_t cb)
{
    struct stat st;

    return fd > 2 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
           (unsigned long long) st.st_size >= cb && fcntl(fd, F_GET_SEALS) >= 0 &&
           fcntl(fd, F_SETFD, FD_CLOEXEC) == 0;
}

/* Reads what the starter learned of the owner from FOUND's rest
 * (",owner=O,type=N,text=FD:SIZE,large"); anything it cannot use leaves
 * nothing learned. */
void TakeHandedLessons(const std::string &strLessons)
{
    size_t iFrom = 0;
    Learned lessons;
    bool fUnknown = false;

    while (iFrom < strLessons.size()) {
        size_t iEnd = strLessons.find(',', iFrom);
        std::string strItem = strLessons.substr(iFrom, iEnd == std::string::npos
                                                           ? std::string::npos
                                                           : iEnd - iFrom);
        unsigned long long ullFd, ullSize;
        int iType;
        char chEnd;

        iFrom = iEnd == std::string::npos ? strLessons.size() : iEnd + 1;
        if (strItem.compare(0, 6, "owner=") == 0)
            lessons.strOwner = strItem.substr(6);
        else if (sscanf(strItem.c_str(), "type=%d%c", &iType, &chEnd) == 1 && iType >= 0)
            lessons.iType = iType;
        else if (sscanf(strItem.c_str(), "text=%llu:%llu%c", &ullFd, &ullSize, &chEnd) == 2 &&
                 ullFd < 65536 && TakeHandedText((int) ullFd, (size_t) ullSize)) {
            lessons.fdText = (int) ullFd;
            lessons.cbText = (size_t) ullSize;
        } else if (strItem == "large")
            lessons.fTooLarge = true;
        else if (!strItem.empty())
            fUnknown = true;                /* not ours to read: none */
    }
    if (fUnknown || (lessons.strOwner.empty() && lessons.fdText < 0 && !lessons.fTooLarge)) {
        if (lessons.fdText >= 0)
            close(lessons.fdText);
        return;
    }
    learned = lessons;
}

/* Whether this process was handed the text of the owner its starter
 * found, received already (or found over the bound), and has not
 * connected: then it has nothing to ask the desktop. */
bool TextInHand()
{
    return fHanded && !fConnected && found == FOUND_OTHER &&
           (learned.fdText >= 0 || learned.fTooLarge);
}

/* Takes the decision out of the environment (a process started by this
 * one gets it only from ExportDecision); true when it was one. */
bool TakeHandedDecision()
{
    const char *pszValue = getenv(szDecisionVar);
    std::string strValue;
    size_t aiSemicolon[3];
    size_t iFrom = 0;

    if (pszValue == nullptr)
        return false;
    strValue = pszValue;
    unsetenv(szDecisionVar);
    if (strValue == "store") {
        decision = DECISION_STORE;
        return true;
    }
    for (size_t &i : aiSemicolon) {
        i = strValue.find(';', iFrom);
        if (i == std::string::npos)
            return false;
        iFrom = i + 1;
    }
    std::string strSide = strValue.substr(0, aiSemicolon[0]);
    std::string strFound = strValue.substr(aiSemicolon[0] + 1,
                                           aiSemicolon[1] - aiSemicolon[0] - 1);
    std::string strLessons;
    if (strFound.compare(0, 6, "other,") == 0) {
        strLessons = strFound.substr(6);
        strFound = "other";
    }
    for (const Backend *pBackend : apBackend)
        if (strSide == pBackend->pszName)
            pSide = pBackend;
    found = FOUND_NONE;
    for (int i = 0; i < 4; i++)
        if (strFound == apszFound[i])
            found = (Found) i;
    if (pSide == nullptr || strFound != apszFound[found])
        return false;
    strFoundIdentity = strValue.substr(aiSemicolon[1] + 1,
                                       aiSemicolon[2] - aiSemicolon[1] - 1);
    strAddress = strValue.substr(aiSemicolon[2] + 1);
    decision = DECISION_SIDE;
    fHanded = true;
    if (found == FOUND_OTHER)
        TakeHandedLessons(strLessons);
    return true;
}

/* Decides where CF_TEXT lives: handed down, else the first side whose
 * desktop answers, else the store.  A side whose desktop is named but
 * refuses or does not answer ends the decision as a failure: the store is
 * the clipboard only where no desktop is named or nothing listens.  A
 * mirror is a side only where no desktop is named. */
void Decide()
{
    bool fDesktopNamed = false;

    if (TakeHandedDecision())
        return;
    pSide = nullptr;
    decision = DECISION_STORE;
    for (const Backend *pBackend : apBackend) {
        std::string strNamed, strWhy;
        bool fNamed;

        if (pBackend->pfnMirror != nullptr && fDesktopNamed)
            break;
        fNamed = pBackend->pfnAddress(&strNamed);
        if (fNamed &&
            pBackend->pfnConnect(strNamed.c_str(), NowMs() + MS_CONNECT, &strWhy)) {
            pSide = pBackend;
            strAddress = strNamed;
            fConnected = true;
            decision = DECISION_SIDE;
            return;
        }
        if (!strWhy.empty()) {
            strFailure = strWhy;
            decision = DECISION_FAILED;
            return;
        }
        fDesktopNamed = fDesktopNamed || fNamed;
    }
}

/* Makes the connection a handed-down decision put off; false when the
 * desktop cannot be had now (its reads then fail). */
bool Connected()
{
    if (!fConnected && decision == DECISION_SIDE && found != FOUND_STUCK) {
        std::string strWhy;

        fConnected = pSide->pfnConnect(strAddress.c_str(), NowMs() + MS_CONNECT, &strWhy);
        if (!fConnected)
            found = FOUND_STUCK;
    }
    return fConnected;
}

/* ============================================================ servers */

const int MAX_SERVERS = 16;
pid_t apidServer[MAX_SERVERS];    /* started by this process, not collected */

/* Collects servers of earlier writes that have ended. */
void CollectServers()
{
    for (pid_t &pid : apidServer) {
        int iStatus;

        if (pid > 0 && waitpid(pid, &iStatus, WNOHANG) != 0)
            pid = 0;
    }
}

void RememberServer(pid_t pid)
{
    for (pid_t &pidSlot : apidServer) {
        if (pidSlot == 0) {
            pidSlot = pid;
            return;
        }
    }
    /* No room: it is collected when this process ends. */
}

/* A copy of fd above the server's own descriptors, close-on-exec, so
 * those can be set from it in any order. */
int LiftFd(int fd)
{
    return fcntl(fd, F_DUPFD_CLOEXEC, FD_SERVER_READY + 1);
}

/* Spawns the server; its pid, or -1 with errno.  fdText may be -1 (a
 * server with no text). */
pid_t SpawnServer(const char *pszPath, char *const *apszArgv, int fdText,
                  int fdReady)
{
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    sigset_t setEmpty, setAll;
    pid_t pid = -1;
    int iErr;

    sigemptyset(&setEmpty);
    sigfillset(&setAll);
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    iErr = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDWR, 0);
    if (iErr == 0)
        iErr = posix_spawn_file_actions_adddup2(&actions, 0, 1);
    if (iErr == 0)
        iErr = posix_spawn_file_actions_adddup2(&actions, 0, 2);
    if (iErr == 0)
        iErr = fdText >= 0
                   ? posix_spawn_file_actions_adddup2(&actions, fdText, FD_SERVER_TEXT)
                   : posix_spawn_file_actions_addopen(&actions, FD_SERVER_TEXT,
                                                      "/dev/null", O_RDONLY, 0);
    if (iErr == 0)
        iErr = posix_spawn_file_actions_adddup2(&actions, fdReady, FD_SERVER_READY);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    if (iErr == 0)
        iErr = posix_spawn_file_actions_addclosefrom_np(&actions, FD_SERVER_READY + 1);
#endif
    if (iErr == 0)
        iErr = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID |
                                               POSIX_SPAWN_SETSIGMASK |
                                               POSIX_SPAWN_SETSIGDEF);
    if (iErr == 0)
        iErr = posix_spawnattr_setsigmask(&attr, &setEmpty);
    if (iErr == 0)
        iErr = posix_spawnattr_setsigdefault(&attr, &setAll);
    if (iErr == 0)
        iErr = posix_spawn(&pid, pszPath, &actions, &attr, apszArgv, environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (iErr != 0) {
        errno = iErr;
        return -1;
    }
    return pid;
}

/* Waits for the server's ready report until the deadline. */
bool WaitServerReady(int fdReady, int64_t msDeadline)
{
    char ch = 0;
    ssize_t cb;

    if (!PollUntil(fdReady, POLLIN, msDeadline))
        return false;
    do
        cb = read(fdReady, &ch, 1);
    while (cb < 0 && errno == EINTR);
    return cb == 1 && ch == CH_SERVER_READY;
}

/* Starts a server of this side for cbText bytes from offText of fdText
 * (fdText -1: a server with no text) and waits until it owns the
 * selection. */
bool StartServer(int fdDesktop, const char *pszDesktop, int fdText, off_t offText,
                 size_t cbText)
{
    char szText[64], szDesktopId[64];
    std::string strPath;
    struct stat st;
    int afdReady[2] = { -1, -1 };
    int fdTextHigh = -1, fdReadyHigh = -1;
    pid_t pid = -1;
    bool fReady = false;

    CollectServers();
    if (fstat(fdDesktop, &st) != 0 || !crt::FindProgram(szServerProgram, strPath))
        return false;
    if (fdText >= 0)
        snprintf(szText, sizeof szText, "%lld:%llu", (long long) offText,
                 (unsigned long long) cbText);
    else
        snprintf(szText, sizeof szText, "%s", szServerEmpty);
    snprintf(szDesktopId, sizeof szDesktopId, "%llu:%llu",
             (unsigned long long) st.st_dev, (unsigned long long) st.st_ino);
    char *apszArgv[] = { (char *) szServerProgram, (char *) pSide->pszName,
                         (char *) strAddress.c_str(), szText, szDesktopId,
                         (char *) pszDesktop, nullptr };

    if (pipe2(afdReady, O_CLOEXEC) == 0) {
        fdTextHigh = fdText >= 0 ? LiftFd(fdText) : -1;
        fdReadyHigh = LiftFd(afdReady[1]);
        if ((fdText < 0 || fdTextHigh >= 0) && fdReadyHigh >= 0)
            pid = SpawnServer(strPath.c_str(), apszArgv, fdTextHigh, fdReadyHigh);
    }
    for (int fd : { fdTextHigh, fdReadyHigh, afdReady[1] })
        if (fd >= 0)
            close(fd);
    if (pid > 0) {
        fReady = WaitServerReady(afdReady[0], NowMs() + MS_SERVER_READY);
        RememberServer(pid);
    }
    if (afdReady[0] >= 0)
        close(afdReady[0]);
    return fReady;
}

} /* namespace */

/* ========================================================= BridgeOn */

bool BridgeOn()
{
    if (decision == DECISION_NONE)
        Decide();
    return decision == DECISION_SIDE;
}

/* ==================================================== DesktopFailure */

const char *DesktopFailure()
{
    if (decision == DECISION_NONE)
        Decide();
    return decision == DECISION_FAILED ? strFailure.c_str() : nullptr;
}

/* ==================================================== ExportDecision */

bool ExportDecision(char *pszVar, size_t cbVar, int *pfdInherit)
{
    std::string strFound;
    int cch;

    *pfdInherit = -1;
    if (decision == DECISION_STORE) {
        cch = snprintf(pszVar, cbVar, "%s=store", szDecisionVar);
    } else if (decision == DECISION_SIDE) {
        strFound = apszFound[found];
        if (found == FOUND_OTHER &&
            (!learned.strOwner.empty() || learned.fdText >= 0 || learned.fTooLarge)) {
            if (!learned.strOwner.empty())
                strFound += ",owner=" + learned.strOwner;
            if (learned.iType >= 0)
                strFound += ",type=" + std::to_string(learned.iType);
            if (learned.fdText >= 0) {
                /* Given away: a later process (a command of bordex -x)
                 * gets no copy of the text. */
                strFound += ",text=" + std::to_string(learned.fdText) + ":" +
                            std::to_string(learned.cbText);
                *pfdInherit = learned.fdText;
                learned.fdText = -1;
            }
            if (learned.fTooLarge)
                strFound += ",large";
        }
        cch = snprintf(pszVar, cbVar, "%s=%s;%s;%s;%s", szDecisionVar, pSide->pszName,
                       strFound.c_str(),
                       found == FOUND_OURS ? strFoundIdentity.c_str() : "",
                       strAddress.c_str());
    } else {
        return false;
    }
    if (cch > 0 && (size_t) cch < cbVar)
        return true;
    /* Not handed down after all: the text stays here. */
    if (*pfdInherit >= 0)
        learned.fdText = *pfdInherit;
    *pfdInherit = -1;
    return false;
}

/* ======================================================== OfferText */

bool OfferText(int fdDesktop, const char *pszDesktop, int fdText, off_t offText,
               size_t cbText)
{
    if (!BridgeOn() || fdText < 0)
        return false;
    found = FOUND_NONE;
    ForgetLessons();
    if (pSide->pfnMirror != nullptr)
        return Connected() && pSide->pfnMirror(fdText, offText, cbText);
    return StartServer(fdDesktop, pszDesktop, fdText, offText, cbText);
}

/* ========================================================= EmptyText */

bool EmptyText(int fdDesktop, const char *pszDesktop)
{
    if (!BridgeOn())
        return false;
    found = FOUND_NONE;
    ForgetLessons();
    if (pSide->pfnEmpty == nullptr)
        return StartServer(fdDesktop, pszDesktop, -1, 0, 0);
    return Connected() && pSide->pfnEmpty();
}

/* ======================================================= QueryOwner */

Owner QueryOwner(int fdDesktop, int fdText)
{
    char szIdentity[CB_IDENTITY];
    bool fMayBeOurs;

    if (!BridgeOn())
        return OWNER_NONE;
    /* The identity our server of the store's current text would show. */
    fMayBeOurs = fdText >= 0 && StoreIdentity(fdDesktop, fdText, szIdentity,
                                              sizeof szIdentity);
    /* What the starter found still holds while the store's text is the
     * one it found served; a desktop it found stuck is not asked again. */
    if (!fConnected && fHanded) {
        if (found == FOUND_OURS && fMayBeOurs && strFoundIdentity == szIdentity)
            return OWNER_STORE;
        if (found == FOUND_STUCK || TextInHand())
            return OWNER_OTHER;
    }
    if (!Connected())
        return OWNER_OTHER;

    found = pSide->pfnQueryOwner(fMayBeOurs ? szIdentity : nullptr);
    strFoundIdentity = found == FOUND_OURS && fMayBeOurs ? szIdentity : "";
    if (found != FOUND_OTHER)
        ForgetLessons();
    switch (found) {
    case FOUND_NONE:
        return OWNER_NONE;
    case FOUND_OURS:
        return OWNER_STORE;
    default:
        return OWNER_OTHER;
    }
}

/* ================================================ OtherOwnerHasText */

bool OtherOwnerHasText(size_t cbMax)
{
    bool fHas;

    if (!BridgeOn() || found == FOUND_NONE || found == FOUND_OURS)
        return false;
    if (found == FOUND_STUCK || TextInHand() || !Connected())
        return true;
    fHas = pSide->pfnOwnerHasText(cbMax);
    /* The text is received at once, into a file that can be sealed: the
     * reader this process starts then has it in hand and need not connect
     * (a start, a connection and its round trips fewer), and the reader's
     * object can be made of that very file (AdoptReceivedText).  A mirror
     * is read only where it is asked, in the reader.  A text that cannot be
     * had fails the read that follows at once, here and in the reader. */
    if (fHas && !fHanded && pSide->pfnMirror == nullptr && found == FOUND_OTHER &&
        learned.fdText < 0 && !learned.fTooLarge) {
        size_t cbText;
        int fd = pSide->pfnConvertText(cbMax, &cbText);

        if (fd >= 0) {
            learned.fdText = fd;
            learned.cbText = cbText;
        } else {
            found = FOUND_STUCK;
        }
    }
    return fHas;
}

/* ================================================ AdoptReceivedText */

int AdoptReceivedText(size_t cbFile)
{
    int fd;

    /* A file made an object's already carries its seals. */
    if (learned.fdText < 0 || learned.cbText >= cbFile ||
        fcntl(learned.fdText, F_GET_SEALS) != 0)
        return -1;
    fd = fcntl(learned.fdText, F_DUPFD_CLOEXEC, 3);
    if (fd < 0)
        return -1;
    if (ftruncate(fd, (off_t) cbFile) != 0 ||
        fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

/* ====================================================== ConvertText */

int ConvertText(size_t cbMax, size_t *pcbText, int fdInto)
{
    int fd;

    if (!BridgeOn() || found != FOUND_OTHER)
        return -1;
    /* Received already: by the starter, or by this process's own query. */
    if (TextInHand() || (!fHanded && learned.fdText >= 0)) {
        if (learned.fdText < 0 || learned.cbText > cbMax)
            return -1;
        *pcbText = learned.cbText;
        return fcntl(learned.fdText, F_DUPFD_CLOEXEC, 3);
    }
    if (!Connected())
        return -1;
    fdTextInto = fdInto;
    fd = pSide->pfnConvertText(cbMax, pcbText);
    fdTextInto = -1;
    return fd;
}

/* ======================================== what the sides report back */

void ReportStuck()
{
    found = FOUND_STUCK;
}

Learned &Lessons()
{
    return learned;
}

void ForgetLessons()
{
    if (learned.fdText >= 0)
        close(learned.fdText);
    learned = Learned();
}

} /* namespace bridge */
