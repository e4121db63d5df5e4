#include "support.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "os2_faults.h"

extern char **environ;

namespace platformtest {

namespace {

void RemoveTree(const std::string &strPath)
{
    struct stat st;

    if (lstat(strPath.c_str(), &st) != 0)
        return;
    if (S_ISDIR(st.st_mode)) {
        chmod(strPath.c_str(), 0700);
        for (auto &strName : ListDir(strPath))
            RemoveTree(strPath + "/" + strName);
        rmdir(strPath.c_str());
    } else {
        unlink(strPath.c_str());
    }
}

}  // namespace

void LayerTest::SetUp()
{
    const char *pszBase = getenv("TMPDIR");
    std::string strTemplate = std::string(pszBase != nullptr && *pszBase != '\0' ? pszBase : "/tmp") +
                              "/os2test-XXXXXX";

    ASSERT_NE(mkdtemp(strTemplate.data()), nullptr) << strerror(errno);
    strTmp = strTemplate;
    strDesktop = strTmp + "/desktop";
    setenv("BORDEX_DESKTOP", strDesktop.c_str(), 1);
    os2_fault_clear();
    os2_syscall_reset();
}

void LayerTest::TearDown()
{
    os2_fault_clear();
    os2_syscall_reset();
    RemoveTree(strTmp);
}

std::string ProbePath()
{
    char szSelf[PATH_MAX];
    ssize_t cch = readlink("/proc/self/exe", szSelf, sizeof szSelf - 1);

    if (cch <= 0)
        return "os2probe";
    szSelf[cch] = '\0';
    std::string str(szSelf);
    return str.substr(0, str.rfind('/') + 1) + "os2probe";
}

Child StartProbe(const std::vector<std::string> &vstrArgs,
                 const std::vector<std::string> &vstrEnv)
{
    Child child;
    int afdIn[2], afdOut[2];
    posix_spawn_file_actions_t actions;
    std::string strProbe = ProbePath();
    std::vector<std::string> vstrArgv{strProbe};
    std::vector<char *> vpszArgv, vpszEnvp;
    std::vector<std::string> vstrEnvAll;

    vstrArgv.insert(vstrArgv.end(), vstrArgs.begin(), vstrArgs.end());
    for (auto &str : vstrArgv)
        vpszArgv.push_back(const_cast<char *>(str.c_str()));
    vpszArgv.push_back(nullptr);
    for (char **ppsz = environ; *ppsz != nullptr; ppsz++) {
        std::string str(*ppsz);
        bool fReplaced = false;
        for (auto &strNew : vstrEnv)
            if (strNew.compare(0, strNew.find('=') + 1, str, 0, str.find('=') + 1) == 0)
                fReplaced = true;
        if (!fReplaced)
            vstrEnvAll.push_back(str);
    }
    vstrEnvAll.insert(vstrEnvAll.end(), vstrEnv.begin(), vstrEnv.end());
    for (auto &str : vstrEnvAll)
        vpszEnvp.push_back(const_cast<char *>(str.c_str()));
    vpszEnvp.push_back(nullptr);

    if (pipe2(afdIn, O_CLOEXEC) != 0 || pipe2(afdOut, O_CLOEXEC) != 0)
        return child;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, afdIn[0], 0);
    posix_spawn_file_actions_adddup2(&actions, afdOut[1], 1);
    if (posix_spawn(&child.pid, strProbe.c_str(), &actions, nullptr,
                    vpszArgv.data(), vpszEnvp.data()) != 0)
        child.pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(afdIn[0]);
    close(afdOut[1]);
    child.fdIn = afdIn[1];
    child.fdOut = afdOut[0];
    return child;
}

std::string ReadLine(const Child &child, double dSeconds)
{
    std::string str;
    char ch;

    for (;;) {
        struct pollfd pfd = { child.fdOut, POLLIN, 0 };
        int n = poll(&pfd, 1, (int) (dSeconds * 1000));

        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0)
            return "<timeout>";
        ssize_t cb = read(child.fdOut, &ch, 1);
        if (cb < 0 && errno == EINTR)
            continue;
        if (cb <= 0)
            return str.empty() ? "<eof>" : str;
        if (ch == '\n')
            return str;
        str += ch;
    }
}

std::string ReadAll(const Child &child)
{
    std::string str;
    char ach[4096];

    for (;;) {
        ssize_t cb = read(child.fdOut, ach, sizeof ach);
        if (cb < 0 && errno == EINTR)
            continue;
        if (cb <= 0)
            return str;
        str.append(ach, (size_t) cb);
    }
}

void WriteLine(const Child &child, const std::string &str)
{
    std::string strLine = str + "\n";
    ssize_t cb = write(child.fdIn, strLine.data(), strLine.size());
    (void) cb;
}

int Wait(Child &child)
{
    int iStatus = -1;

    // End of input first: a child may be waiting for it.
    if (child.fdIn >= 0)
        close(child.fdIn);
    child.fdIn = -1;
    if (child.pid > 0) {
        while (waitpid(child.pid, &iStatus, 0) < 0 && errno == EINTR)
            ;
        child.pid = -1;
    }
    if (child.fdIn >= 0)
        close(child.fdIn);
    if (child.fdOut >= 0)
        close(child.fdOut);
    child.fdIn = child.fdOut = -1;
    return iStatus;
}

void Kill(Child &child)
{
    if (child.pid > 0)
        kill(child.pid, SIGKILL);
}

int RunProbe(const std::vector<std::string> &vstrArgs, std::string *pstrOut,
             const std::vector<std::string> &vstrEnv)
{
    Child child = StartProbe(vstrArgs, vstrEnv);

    close(child.fdIn);
    child.fdIn = -1;
    *pstrOut = ReadAll(child);
    return Wait(child);
}

bool CanRead(const void *p)
{
    int afd[2];
    bool f;

    if (pipe(afd) != 0)
        return false;
    f = write(afd[1], p, 1) == 1;
    close(afd[0]);
    close(afd[1]);
    return f;
}

bool CanWrite(void *p)
{
    int afd[2];
    bool f;

    if (pipe(afd) != 0)
        return false;
    f = write(afd[1], "w", 1) == 1 && read(afd[0], p, 1) == 1;
    close(afd[0]);
    close(afd[1]);
    return f;
}

STARTDATA ProbeSession(const char *pszInputs, const char *pszTermQ)
{
    STARTDATA sd;

    memset(&sd, 0, sizeof sd);
    sd.Length = 32;
    sd.Related = SSF_RELATED_CHILD;
    sd.FgBg = SSF_FGBG_BACK;
    sd.PgmName = (PSZ) "os2probe.exe";
    sd.PgmInputs = (PBYTE) pszInputs;
    sd.TermQ = (PBYTE) pszTermQ;
    sd.InheritOpt = SSF_INHERTOPT_PARENT;
    sd.SessionType = SSF_TYPE_PM;
    return sd;
}

std::vector<std::string> ListDir(const std::string &strDir)
{
    std::vector<std::string> vstr;
    DIR *pDir = opendir(strDir.c_str());
    struct dirent *pEntry;

    if (pDir == nullptr)
        return vstr;
    while ((pEntry = readdir(pDir)) != nullptr)
        if (strcmp(pEntry->d_name, ".") != 0 && strcmp(pEntry->d_name, "..") != 0)
            vstr.emplace_back(pEntry->d_name);
    closedir(pDir);
    std::sort(vstr.begin(), vstr.end());
    return vstr;
}

}  // namespace platformtest
