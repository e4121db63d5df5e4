// rowsift as a program: the built binary run with standard input from a
// pipe, a disk file, /dev/null, a terminal, and with named files.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

enum class In { Pipe, File, DevNull, Terminal };

struct Result {
    int iStatus = -1;           // exit status, or 128 + signal
    std::string strOut;
    std::string strErr;
};

std::string ReadWhole(const std::string &strPath)
{
    std::ifstream f(strPath, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

void WriteWhole(const std::string &strPath, const std::string &str)
{
    std::ofstream f(strPath, std::ios::binary);
    f << str;
}

// A fresh directory for named files and captured output.
class TempDir {
public:
    TempDir()
    {
        char ach[] = "/tmp/rowsift-e2e-XXXXXX";
        strPath = mkdtemp(ach);
    }
    ~TempDir() { std::system(("rm -rf '" + strPath + "'").c_str()); }
    std::string operator/(const std::string &strName) const { return strPath + "/" + strName; }
    std::string strPath;
};

Result RunRowsift(std::vector<std::string> astrArgs, In in, const std::string &strInput = "",
           const TempDir *pDir = nullptr, rlim_t cbAddressLimit = 0)
{
    signal(SIGPIPE, SIG_IGN);
    TempDir tmp;
    std::string strCwd = pDir != nullptr ? pDir->strPath : tmp.strPath;
    std::string strInFile = tmp / "stdin";
    if (in == In::File)
        WriteWhole(strInFile, strInput);
    int afdIn[2] = {-1, -1};
    if (in == In::Pipe) {
        EXPECT_EQ(pipe(afdIn), 0);
    }
    int fdMaster = -1;
    std::string strTerminal;
    if (in == In::Terminal) {
        fdMaster = posix_openpt(O_RDWR | O_NOCTTY);
        EXPECT_GE(fdMaster, 0);
        grantpt(fdMaster);
        unlockpt(fdMaster);
        strTerminal = ptsname(fdMaster);
    }

    pid_t pid = fork();
    if (pid == 0) {
        int fdIn = -1;
        switch (in) {
        case In::Pipe: fdIn = afdIn[0]; close(afdIn[1]); break;
        case In::File: fdIn = open(strInFile.c_str(), O_RDONLY); break;
        case In::DevNull: fdIn = open("/dev/null", O_RDONLY); break;
        case In::Terminal: fdIn = open(strTerminal.c_str(), O_RDONLY | O_NOCTTY); break;
        }
        dup2(fdIn, 0);
        int fdOut = open((tmp / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int fdErr = open((tmp / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fdOut, 1);
        dup2(fdErr, 2);
        if (chdir(strCwd.c_str()) != 0)
            _exit(120);
        if (cbAddressLimit != 0) {
            struct rlimit rl = {cbAddressLimit, cbAddressLimit};
            setrlimit(RLIMIT_AS, &rl);
        }
        std::vector<char *> argv;
        argv.push_back(const_cast<char *>(ROWSIFT_PATH));
        for (std::string &str : astrArgs)
            argv.push_back(str.data());
        argv.push_back(nullptr);
        execv(ROWSIFT_PATH, argv.data());
        _exit(121);
    }
    std::thread writer;
    if (in == In::Pipe) {
        close(afdIn[0]);
        writer = std::thread([&] {
            size_t off = 0;
            while (off < strInput.size()) {
                ssize_t cb = write(afdIn[1], strInput.data() + off, strInput.size() - off);
                if (cb <= 0)
                    break;
                off += cb;
            }
            close(afdIn[1]);
        });
    }
    int iWait = 0;
    waitpid(pid, &iWait, 0);
    if (writer.joinable())
        writer.join();
    if (fdMaster >= 0)
        close(fdMaster);
    Result res;
    res.iStatus = WIFEXITED(iWait) ? WEXITSTATUS(iWait) : 128 + WTERMSIG(iWait);
    res.strOut = ReadWhole(tmp / "stdout");
    res.strErr = ReadWhole(tmp / "stderr");
    return res;
}

const char szBanner[] =
    "\r\n\r\n     Rowsift  by Quillern"
    "\r\n   ROWSIFT file -<col> -R -F -G -U >>out\r\n"
    "\r\n     Examples:"
    "\r\n   ROWSIFT some.txt"
    "\r\n   TYPE  some.txt | ROWSIFT | MORE"
    "\r\n   ROWSIFT some.txt -2 -R -U >Sorted.out\r\n"
    "\r\n    -2 sort from 2.columne"
    "\r\n    -R Reverse sort "
    "\r\n    -F Float numbers sort"
    "\r\n    -G Ger dates sort  - Tag.Monat.Jahr"
    "\r\n    -U USA dates sort  - month-day-year\r\n";

// ------------------------------------------------------------ banner

TEST(Rowsift, BannerForHelpOptionsAnywhere)
{
    const std::vector<std::vector<std::string>> aArgs = {
        {"-h"}, {"-?"}, {"/H"}, {"/?"}, {"-Help"}, {"-R", "missing.txt", "-h"}, {"-h", "-F", "x"},
    };
    for (const auto &args : aArgs) {
        // Standard input is a device and no file exists: the banner comes first.
        Result res = RunRowsift(args, In::DevNull);
        EXPECT_EQ(res.iStatus, 0) << args[0];
        EXPECT_EQ(res.strOut, szBanner) << args[0];
        EXPECT_EQ(res.strErr, "");
    }
}

// ------------------------------------------------------------ sources

TEST(Rowsift, SortsStandardInputFromPipeAndFile)
{
    const std::string strIn = "pear\nApple\nbanana\r\ncherry\napple pie";
    for (In in : {In::Pipe, In::File}) {
        Result res = RunRowsift({}, in, strIn);
        EXPECT_EQ(res.iStatus, 0);
        EXPECT_EQ(res.strOut, "Apple\r\napple pie\r\nbanana\r\ncherry\r\npear\r\n");
        EXPECT_EQ(res.strErr, "");
    }
}

TEST(Rowsift, OptionsReachTheSort)
{
    Result res = RunRowsift({"-r", "-2"}, In::Pipe, "xb\nya\nzc\nq\n");
    EXPECT_EQ(res.strOut, "zc\r\nxb\r\nya\r\nq\r\n");
    res = RunRowsift({"-G"}, In::Pipe, "24.12.2026 Eve\n01.01.2026 New\n14.07.1789 Bastille\n");
    EXPECT_EQ(res.strOut, "14.07.1789 Bastille\r\n01.01.2026 New\r\n24.12.2026 Eve\r\n");
}

TEST(Rowsift, DeviceInputWithoutFileNameEnds11)
{
    for (In in : {In::DevNull, In::Terminal}) {
        Result res = RunRowsift({"-R"}, in);
        EXPECT_EQ(res.iStatus, 11);
        EXPECT_EQ(res.strOut, "");
        EXPECT_EQ(res.strErr, "");
    }
}

TEST(Rowsift, EmptyInputWritesNothing)
{
    for (const char *psz : {"", "\n\n\r\n", "\t\n"}) {
        Result res = RunRowsift({}, In::Pipe, psz);
        EXPECT_EQ(res.iStatus, 0);
        EXPECT_EQ(res.strOut, "");
    }
}

TEST(Rowsift, RedirectedInputIgnoresTheFileName)
{
    TempDir dir;
    WriteWhole(dir / "NAMED.TXT", "from file\n");
    Result res = RunRowsift({"named.txt"}, In::Pipe, "from pipe\n", &dir);
    EXPECT_EQ(res.strOut, "from pipe\r\n");
    res = RunRowsift({"nowhere.txt"}, In::File, "b\na\n", &dir);
    EXPECT_EQ(res.iStatus, 0);
    EXPECT_EQ(res.strOut, "a\r\nb\r\n");
}

// --------------------------------------------------------- named files

struct NamedCase {
    const char *pszName;
    std::vector<std::string> astrFiles;     // created with their own name as content
    std::vector<std::string> astrArgs;
    int iStatus;
    std::string strOut;
};

TEST(Rowsift, NamedFilesIgnoreLetterCase)
{
    const NamedCase aCases[] = {
        {"lower-case file found", {"some.txt"}, {"some.txt"}, 0, "some.txt\r\n"},
        {"upper-cased name preferred", {"some.txt", "SOME.TXT"}, {"some.txt"}, 0, "SOME.TXT\r\n"},
        {"first variant in byte order", {"soMe.txt", "Some.txt"}, {"some.txt"}, 0, "Some.txt\r\n"},
        {"each component resolved", {"dir/sub/X.TXT"}, {"Dir/Sub/x.txt"}, 0, "dir/sub/X.TXT\r\n"},
        {"last name wins", {"a.txt", "b.txt"}, {"a.txt", "b.txt"}, 0, "b.txt\r\n"},
        {"missing file", {"a.txt"}, {"c.txt"}, 11, ""},
        {"missing directory", {"a.txt"}, {"no/a.txt"}, 11, ""},
        {"a directory is no file", {"dir/a.txt"}, {"dir"}, 11, ""},
        {"empty name", {"a.txt"}, {""}, 11, ""},
        {"options around the name", {"f.txt"}, {"-r", "f.txt", "-2"}, 0, "f.txt\r\n"},
    };
    for (const NamedCase &c : aCases) {
        TempDir dir;
        for (const std::string &strFile : c.astrFiles) {
            size_t offSlash = strFile.rfind('/');
            if (offSlash != std::string::npos)
                std::system(("mkdir -p '" + (dir / strFile.substr(0, offSlash)) + "'").c_str());
            WriteWhole(dir / strFile, strFile + "\n");
        }
        Result res = RunRowsift(c.astrArgs, In::DevNull, "", &dir);
        EXPECT_EQ(res.iStatus, c.iStatus) << c.pszName;
        EXPECT_EQ(res.strOut, c.strOut) << c.pszName;
        EXPECT_EQ(res.strErr, "") << c.pszName;
    }
}

// ------------------------------------------------------- text-mode input

TEST(Rowsift, CtrlZEndsPipesButIsDataInFiles)
{
    const std::string strIn = "b\r\nz\x1ay\nlast\x1a";
    Result res = RunRowsift({}, In::Pipe, strIn);
    EXPECT_EQ(res.strOut, "b\r\nz\r\n");
    res = RunRowsift({}, In::File, strIn);
    EXPECT_EQ(res.strOut, "b\r\nlast\r\nz\x1ay\r\n");
    // Only a Ctrl-Z that is the file's last byte goes; one before it stays.
    res = RunRowsift({}, In::File, "a\x1a\x1a");
    EXPECT_EQ(res.strOut, "a\r\n");     // "a" SUB: the SUB is cut as a control character
    res = RunRowsift({}, In::File, "a\x1a" "b\x1a");
    EXPECT_EQ(res.strOut, "a\x1a" "b\r\n");
}

TEST(Rowsift, NamedFileFollowsDiskRules)
{
    TempDir dir;
    WriteWhole(dir / "Z.TXT", "q\x1ar\r\np\x1a");
    Result res = RunRowsift({"z.txt"}, In::DevNull, "", &dir);
    EXPECT_EQ(res.strOut, "p\r\nq\x1ar\r\n");
}

TEST(Rowsift, LoneCrStaysInsideLines)
{
    Result res = RunRowsift({}, In::Pipe, "b\rx\r\na\r\r\n");
    EXPECT_EQ(res.strOut, "a\r\nb\rx\r\n");
}

TEST(Rowsift, LongLinesSplitAt4095Bytes)
{
    std::string str4095(4095, 'b'), str4096(4096, 'c');
    Result res = RunRowsift({}, In::File, str4095 + "\n" + str4096 + "\n" + "a\n");
    EXPECT_EQ(res.strOut, "a\r\n" + str4095 + "\r\n" + "c\r\n" + std::string(4095, 'c') + "\r\n");
}

TEST(Rowsift, BrokenPipeIsNoSignal)
{
    // The output pipe's reader is gone: writes fail, the status stays 0.
    int afd[2];
    ASSERT_EQ(pipe(afd), 0);
    std::string strIn;
    for (int i = 0; i < 100000; i++)
        strIn += "line " + std::to_string(i) + "\n";
    TempDir tmp;
    WriteWhole(tmp / "in", strIn);
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open((tmp / "in").c_str(), O_RDONLY);
        dup2(fd, 0);
        dup2(afd[1], 1);
        close(afd[0]);
        execl(ROWSIFT_PATH, ROWSIFT_PATH, static_cast<char *>(nullptr));
        _exit(121);
    }
    close(afd[0]);
    close(afd[1]);
    int iWait = 0;
    waitpid(pid, &iWait, 0);
    EXPECT_TRUE(WIFEXITED(iWait));
    EXPECT_EQ(WEXITSTATUS(iWait), 0);
}

TEST(Rowsift, OutOfMemoryEnds99Silently)
{
#if defined(__SANITIZE_ADDRESS__) || defined(ROWSIFT_SANITIZED)
    GTEST_SKIP() << "the sanitizer reserves more address space than the limit";
#else
    // Too little memory, and no temporary directory to spill to.
    std::string strIn;
    std::string strLine(100, 'x');
    for (int i = 0; i < 400000; i++)
        strIn += strLine + std::to_string(i) + "\n";
    const char *pszTmp = getenv("TMPDIR");
    std::string strTmpSaved = pszTmp != nullptr ? pszTmp : "";
    setenv("TMPDIR", "/nonexistent/rowsift-test", 1);
    for (In in : {In::File, In::Pipe}) {
        Result res = RunRowsift({}, in, strIn, nullptr, 24u << 20);
        EXPECT_EQ(res.iStatus, 99);
        EXPECT_EQ(res.strOut, "");
        EXPECT_EQ(res.strErr, "");
    }
    if (pszTmp != nullptr)
        setenv("TMPDIR", strTmpSaved.c_str(), 1);
    else
        unsetenv("TMPDIR");
#endif
}

} // namespace
