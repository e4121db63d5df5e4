/*
 * crt_file.cpp - opening files by names whose letter case does not matter,
 * as on the original platform's file system, and finding programs along
 * PATH.
 */
#include "crt.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace crt {

namespace {

/* ------------------------------------------------------------ EqualCaseless */

char FoldAscii(char ch)
{
    // Only the 26 ASCII letters fold, whatever the locale; bytes of a multibyte name pass through
    // unchanged, so folding never alters a name's length.
    return (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch;
}

bool EqualCaseless(const char *psz1, const char *psz2)
{
    // The loop stops at the first difference or at the end of psz1. The comparison after it then
    // decides: "Foo" against "foobar" stops at NUL against 'b' and is unequal, while two names
    // ending together compare NUL with NUL.
    for (; *psz1 != '\0' && FoldAscii(*psz1) == FoldAscii(*psz2); psz1++, psz2++)
        ;
    return FoldAscii(*psz1) == FoldAscii(*psz2);
}

/* -------------------------------------------------------------- FindEntry */

/* Appends to the directory path achPath[0..cchDir) (empty for ".") the name
 * of the entry that stands for achName: itself if it exists, otherwise the
 * first in byte order of the names equal to it regardless of case. */
bool FindEntry(char *achPath, size_t cchDir, const char *pszName)
{
    size_t cchName = strlen(pszName);
    // The 1 is for the terminating NUL, which the memcpy below copies along with the name.
    if (cchDir + cchName + 1 > PATH_MAX) {
        errno = ENAMETOOLONG;
        return false;
    }
    memcpy(achPath + cchDir, pszName, cchName + 1);
    struct stat st;
    // Without following links, a symbolic link counts as existing even when its target does not.
    // An exact spelling also wins here before the directory is read.
    if (fstatat(AT_FDCWD, achPath, &st, AT_SYMLINK_NOFOLLOW) == 0)
        return true;

    // Cuts the name off again, so that achPath is the directory alone for opendir.
    achPath[cchDir] = '\0';
    DIR *pDir = opendir(cchDir == 0 ? "." : achPath);
    if (pDir == nullptr)
        return false;
    char achBest[NAME_MAX + 1];
    achBest[0] = '\0';
    bool fFound = false;
    struct dirent *pEntry;
    while ((pEntry = readdir(pDir)) != nullptr) {
        // Keeping the smallest match makes the result independent of the order readdir delivers:
        // of "ReadMe" and "README", the latter wins because 'E' (0x45) sorts before 'e' (0x65).
        if (EqualCaseless(pEntry->d_name, pszName)
            && (!fFound || strcmp(pEntry->d_name, achBest) < 0)) {
            size_t cchEntry = strnlen(pEntry->d_name, NAME_MAX);
            memcpy(achBest, pEntry->d_name, cchEntry);
            achBest[cchEntry] = '\0';
            fFound = true;
        }
    }
    closedir(pDir);
    if (!fFound) {
        errno = ENOENT;
        return false;
    }
    // Names that match have equal length, so the bound checked for pszName covers this copy too.
    memcpy(achPath + cchDir, achBest, strlen(achBest) + 1);
    return true;
}

/* --------------------------------------------------------- ResolveCaseless */

/* Builds in achPath (PATH_MAX bytes) the existing spelling of pszPath. */
bool ResolveCaseless(const char *pszPath, char *achPath)
{
    // cch is the length resolved so far, and achPath stays terminated at it. For "/Usr//LIB" with
    // /usr/lib on disk, achPath grows as "/", "/usr", "/usr/", "/usr/lib"; repeated slashes
    // collapse into one.
    size_t cch = 0;
    const char *p = pszPath;
    if (*p == '/') {
        achPath[cch++] = '/';
        while (*p == '/')
            p++;
    }
    achPath[cch] = '\0';
    while (*p != '\0') {
        const char *pEnd = strchr(p, '/');
        size_t cchComp = pEnd != nullptr ? static_cast<size_t>(pEnd - p) : strlen(p);
        char achComp[NAME_MAX + 1];
        if (cchComp > NAME_MAX) {
            errno = ENAMETOOLONG;
            return false;
        }
        memcpy(achComp, p, cchComp);
        achComp[cchComp] = '\0';
        if (!FindEntry(achPath, cch, achComp))
            return false;
        cch = strlen(achPath);
        p += cchComp;
        if (*p == '/') {
            // Room is needed for the slash and the NUL after it. A trailing slash in pszPath is
            // kept, so the final open still demands a directory there.
            if (cch + 2 > PATH_MAX) {
                errno = ENAMETOOLONG;
                return false;
            }
            achPath[cch++] = '/';
            achPath[cch] = '\0';
            while (*p == '/')
                p++;
        }
    }
    return true;
}

} // namespace

/* ---------------------------------------------------------- OpenCaseless */

int OpenCaseless(const char *path, int flags)
{
    int fd = open(path, flags);
    // An empty path is returned as failed here, since ResolveCaseless would succeed on it with an
    // empty result.
    if (fd >= 0 || errno != ENOENT || *path == '\0')
        return fd;
    char achPath[PATH_MAX];
    if (!ResolveCaseless(path, achPath)) {
        // Whatever stopped the resolution, such as an unreadable directory, the caller sees the
        // ENOENT of the first attempt.
        errno = ENOENT;
        return -1;
    }
    return open(achPath, flags);
}

/* ------------------------------------------------------ FindPathCaseless */

bool FindPathCaseless(const std::string &strName, std::string &strFound)
{
    struct stat st;
    if (fstatat(AT_FDCWD, strName.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        strFound = strName;
        return true;
    }
    char achPath[PATH_MAX];
    if (strName.empty() || !ResolveCaseless(strName.c_str(), achPath))
        return false;
    strFound = achPath;
    return true;
}

/* ---------------------------------------------------------- OpenTextFile */

FILE *OpenTextFile(const char *path)
{
    int fd = OpenCaseless(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    struct stat st;
    if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        close(fd);
        errno = EISDIR;
        return nullptr;
    }
    FILE *pf = OpenTextStream(fd, "r");
    if (pf == nullptr) {
        // OpenTextStream leaves fd open when it fails, so it is closed here; close may change
        // errno, hence the copy.
        int errnoSaved = errno;
        close(fd);
        errno = errnoSaved;
    }
    return pf;
}

/* ============================================================== PathDirs */

std::vector<std::string> PathDirs()
{
    std::vector<std::string> vstrDirs;
    const char *pszPath = getenv("PATH");

    if (pszPath == nullptr)
        return vstrDirs;
    // The loop's pch++ steps over the colon, so "a::b" gives "a", "." and "b", and a trailing
    // colon gives a last ".". A PATH that is set but empty gives a single ".".
    for (const char *pch = pszPath;; pch++) {
        const char *pchEnd = strchr(pch, ':');
        size_t cchDir = pchEnd ? (size_t) (pchEnd - pch) : strlen(pch);

        vstrDirs.emplace_back(cchDir ? std::string(pch, cchDir) : ".");
        if (pchEnd == nullptr)
            break;
        pch = pchEnd;
    }
    return vstrDirs;
}

/* =========================================================== FindProgram */

namespace {

bool IsRunnableFile(const std::string &strPath)
{
    struct stat st;

    // Directories usually carry execute permission as well, so the regular-file test is needed
    // beside access. stat follows links, so a link to a program qualifies.
    return stat(strPath.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           access(strPath.c_str(), X_OK) == 0;
}

} // namespace

bool FindProgram(const char *pszName, std::string &strFound)
{
    std::vector<std::string> vstrNames{pszName};
    std::vector<std::string> vstrDirs;
    size_t cch = strlen(pszName);

    // The length test keeps a bare ".exe" from adding an empty name.
    if (cch > 4 && strcasecmp(pszName + cch - 4, ".exe") == 0)
        vstrNames.emplace_back(pszName, cch - 4);

    if (strchr(pszName, '/') != nullptr) {
        for (auto &strName : vstrNames) {
            if (IsRunnableFile(strName)) {
                strFound = strName;
                return true;
            }
        }
        return false;
    }

    char szSelf[PATH_MAX];
    // readlink writes no NUL, so one byte is kept free for it. If the link cannot be read, the
    // search goes on with PATH alone.
    ssize_t cchSelf = readlink("/proc/self/exe", szSelf, sizeof szSelf - 1);
    if (cchSelf > 0) {
        szSelf[cchSelf] = '\0';
        char *pchSlash = strrchr(szSelf, '/');
        if (pchSlash != nullptr)
            vstrDirs.emplace_back(szSelf, (size_t) (pchSlash - szSelf));
    }
    for (std::string &strDir : PathDirs())
        vstrDirs.push_back(std::move(strDir));

    // Directories form the outer loop, so "x" in an earlier directory is found before "x.exe" in a
    // later one. strFound is left untouched when nothing matches.
    for (auto &strDir : vstrDirs) {
        for (auto &strName : vstrNames) {
            std::string strPath = strDir + "/" + strName;

            if (IsRunnableFile(strPath)) {
                strFound = strPath;
                return true;
            }
        }
    }
    return false;
}

} // namespace crt
