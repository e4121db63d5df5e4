/*
 * Gives each test a fresh temporary directory and runs the os2probe program for it in child
 * processes. StartProbe turns argument and environment lists into a Run and starts a Child, which
 * the line, wait and kill helpers then drive; RunProbe does start, wait and output in one call.
 * The other helpers probe single bytes of memory, build a session start record and list a
 * directory.
 */
#include "support.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include <dirent.h>
#include <unistd.h>

#include "os2_faults.h"

namespace platformtest {

void LayerTest::SetUp()
{
    pTmp = std::make_unique<testsupport::TempDir>();
    strTmp = pTmp->path();
    strDesktop = strTmp + "/desktop";
    setenv("BORDEX_DESKTOP", strDesktop.c_str(), 1);
    os2_fault_clear();
    os2_syscall_reset();
}

void LayerTest::TearDown()
{
    os2_fault_clear();
    os2_syscall_reset();
    pTmp.reset();
}

std::string ProbePath()
{
    char szSelf[PATH_MAX];
    ssize_t cch = readlink("/proc/self/exe", szSelf, sizeof szSelf - 1);

    if (cch <= 0)
        return "os2probe";
    szSelf[cch] = '\0';
    std::string str(szSelf);
    // A path such as /b/test gives /b/os2probe; without a slash, npos + 1 wraps to 0 and the bare
    // name is left.
    return str.substr(0, str.rfind('/') + 1) + "os2probe";
}

Child StartProbe(const std::vector<std::string> &vstrArgs,
                 const std::vector<std::string> &vstrEnv)
{
    testsupport::Run run;

    run.argv = { ProbePath() };
    run.argv.insert(run.argv.end(), vstrArgs.begin(), vstrArgs.end());
    for (const std::string &str : vstrEnv) {
        // The first '=' splits, so "A=b=c" sets A to "b=c"; a text without one names a variable
        // set to the empty string.
        size_t i = str.find('=');
        run.setenv.emplace_back(str.substr(0, i), i == std::string::npos ? "" : str.substr(i + 1));
    }
    run.err = testsupport::Handle::Inherit;
    return Child(run);
}

std::string ReadLine(Child &child, double dSeconds)
{
    return child.ReadLine(dSeconds);
}

std::string ReadAll(Child &child)
{
    return child.ReadAll();
}

void WriteLine(Child &child, const std::string &str)
{
    child.Write(str + "\n");
}

int Wait(Child &child)
{
    testsupport::Result result = child.Wait();

    EXPECT_FALSE(result.timedOut) << "the probe did not end";
    return result.waitStatus;
}

void Kill(Child &child)
{
    child.Kill(SIGKILL);
}

int RunProbe(const std::vector<std::string> &vstrArgs, std::string *pstrOut,
             const std::vector<std::string> &vstrEnv)
{
    Child child = StartProbe(vstrArgs, vstrEnv);
    testsupport::Result result = child.Wait();

    EXPECT_FALSE(result.timedOut) << "the probe did not end";
    *pstrOut = result.out;
    return result.waitStatus;
}

bool CanRead(const void *p)
{
    int afd[2];
    bool f;

    if (pipe(afd) != 0)
        return false;
    // The kernel copies the byte from p, and the fresh pipe has room for it, so the write does not
    // block.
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
    // The read runs only after a successful write, as it would otherwise wait on an empty pipe. On
    // success the byte at p is now 'w'.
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
    // The record holds the caller's pointers, so both strings must outlive its use.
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

    // A directory that cannot be opened gives the same result as an empty one.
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
