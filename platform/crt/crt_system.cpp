/*
 * crt_system.cpp - the runtime's command facility.
 *
 * crt::system runs a command text through the command processor and waits
 * for it, as the original runtime's system() did:
 *
 *   - the processor is the program named by COMSPEC when that names an
 *     existing file that is not a directory; otherwise CMD.EXE, looked for
 *     in the current directory and then along PATH.  Letter case is
 *     ignored in these names, as on the original file system;
 *   - it is started directly (no shell in between) with the two arguments
 *     "/c" and the whole command text, unchanged;
 *   - the result is its exit code when it ended normally, 99 when a signal
 *     ended it, and -1 when no processor could be found or started.
 *
 * Like POSIX system(), the caller ignores SIGINT and SIGQUIT while it waits,
 * so an interrupt typed at the terminal reaches the command.  The command
 * starts with the default handling of every signal and the caller's signal
 * mask, whatever the caller ignores; while it runs, SIGCHLD keeps its
 * status for waitpid (KeepChildStatus), so a caller that inherited SIGCHLD
 * ignored still learns the result.  Handles the platform layer keeps for
 * its sessions are close-on-exec, so the command gets none of them.
 */

#include "crt.h"

#include <cerrno>
#include <csignal>
#include <string>

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace crt {
namespace {

const char szDefaultProcessor[] = "CMD.EXE";
const int  RESULT_ABNORMAL = 99;
const int  RESULT_NOT_STARTED = -1;

/* An existing file that is not a directory, letter case ignored. */
bool FindProcessorFile(const std::string &strName, std::string &strFound)
{
    struct stat st;

    if (!FindPathCaseless(strName, strFound))
        return false;
    return stat(strFound.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

/* COMSPEC, else CMD.EXE in the current directory, else along PATH. */
bool FindProcessor(std::string &strPath)
{
    const char *pszComspec = getenv("COMSPEC");

    if (pszComspec != nullptr && *pszComspec != '\0' &&
        FindProcessorFile(pszComspec, strPath))
        return true;

    if (FindProcessorFile(szDefaultProcessor, strPath))
        return true;

    for (const std::string &strDir : PathDirs())
        if (FindProcessorFile(strDir + "/" + szDefaultProcessor, strPath))
            return true;
    return false;
}

/* Starts the processor with the default handling of every signal, ignored
 * ones included, and the caller's signal mask. */
pid_t StartProcessor(const std::string &strPath, const char *pszCommand,
                     const sigset_t &maskOld)
{
    posix_spawnattr_t attr;
    sigset_t          sigDefault;
    pid_t             pid = -1;
    char             *apszArgs[4];
    int               rc;

    apszArgs[0] = const_cast<char *>(strPath.c_str());
    apszArgs[1] = const_cast<char *>("/c");
    apszArgs[2] = const_cast<char *>(pszCommand);
    apszArgs[3] = nullptr;

    sigfillset(&sigDefault);

    posix_spawnattr_init(&attr);
    posix_spawnattr_setsigdefault(&attr, &sigDefault);
    posix_spawnattr_setsigmask(&attr, &maskOld);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    rc = posix_spawn(&pid, strPath.c_str(), nullptr, &attr, apszArgs, environ);
    posix_spawnattr_destroy(&attr);
    return rc == 0 ? pid : -1;
}

}  // namespace

bool KeepChildStatus(struct sigaction *psaCaller)
{
    struct sigaction sa;

    if (sigaction(SIGCHLD, nullptr, psaCaller) != 0 ||
        (psaCaller->sa_handler != SIG_IGN && !(psaCaller->sa_flags & SA_NOCLDWAIT)))
        return false;
    sa = *psaCaller;
    if (sa.sa_handler == SIG_IGN)
        sa.sa_handler = SIG_DFL;
    sa.sa_flags &= ~SA_NOCLDWAIT;
    return sigaction(SIGCHLD, &sa, nullptr) == 0;
}

void RestoreChildSignal(const struct sigaction *psaCaller)
{
    sigaction(SIGCHLD, psaCaller, nullptr);
}

int system(const char *pszCommand)
{
    std::string      strPath;
    struct sigaction saIgnore = {}, saIntOld, saQuitOld, saChldOld;
    sigset_t         maskChild, maskOld;
    pid_t            pid;
    int              iStatus = 0;
    int              iResult;
    bool             fChldChanged;

    if (!FindProcessor(strPath))
        return RESULT_NOT_STARTED;

    fChldChanged = KeepChildStatus(&saChldOld);
    saIgnore.sa_handler = SIG_IGN;
    sigemptyset(&saIgnore.sa_mask);
    sigaction(SIGINT, &saIgnore, &saIntOld);
    sigaction(SIGQUIT, &saIgnore, &saQuitOld);
    sigemptyset(&maskChild);
    sigaddset(&maskChild, SIGCHLD);
    sigprocmask(SIG_BLOCK, &maskChild, &maskOld);

    pid = StartProcessor(strPath, pszCommand, maskOld);
    if (pid < 0) {
        iResult = RESULT_NOT_STARTED;
    } else {
        pid_t pidDone;
        while ((pidDone = waitpid(pid, &iStatus, 0)) < 0 && errno == EINTR)
            ;
        if (pidDone < 0)
            iResult = RESULT_NOT_STARTED;   /* its end cannot be learned */
        else if (WIFEXITED(iStatus))
            iResult = WEXITSTATUS(iStatus);
        else
            iResult = RESULT_ABNORMAL;
    }

    sigaction(SIGINT, &saIntOld, nullptr);
    sigaction(SIGQUIT, &saQuitOld, nullptr);
    if (fChldChanged)
        RestoreChildSignal(&saChldOld);
    sigprocmask(SIG_SETMASK, &maskOld, nullptr);
    return iResult;
}

}  // namespace crt
