// rowsift as a program: the built binary run with standard input from a
// pipe, a disk file, /dev/null, a terminal, and with named files.
#include <gtest/gtest.h>

#include <string>
#include <sys/resource.h>
#include <vector>

#include "process.h"

namespace {

using testsupport::Handle;
using testsupport::Result;
using testsupport::TempDir;

// Runs rowsift with standard input of the given kind (Pipe, File, DevNull
// or Pty, a terminal) holding strInput, in the directory pDir or a fresh
// one; cbAddressLimit, when not 0, limits its address space.
Result RunRowsift(const std::vector<std::string> &astrArgs, Handle in,
                  const std::string &strInput = "", const TempDir *pDir = nullptr,
                  rlim_t cbAddressLimit = 0,
                  std::vector<std::pair<std::string, std::string>> env = {})
{
    // Stays in scope until the function returns, so the fresh directory outlives the run. A test
    // that needs files in place first passes its own pDir.
    TempDir tmp;
    testsupport::Run run;
    run.argv = {ROWSIFT_PATH};
    run.argv.insert(run.argv.end(), astrArgs.begin(), astrArgs.end());
    run.cwd = pDir != nullptr ? pDir->path() : tmp.path();
    run.in = in;
    run.input = strInput;
    run.out = Handle::File;
    if (cbAddressLimit != 0)
        run.limits = {{RLIMIT_AS, cbAddressLimit}};
    run.setenv = std::move(env);
    Result res = testsupport::RunProgram(run);
    // EXPECT rather than ASSERT, because a fatal assertion needs a function returning void. A run
    // that timed out is still returned, and the caller's own checks go on from it.
    EXPECT_FALSE(res.timedOut) << "rowsift did not end";
    return res;
}

// Compared byte for byte with the whole output, so the CR LF pairs, the spelling and the blank
// after "Reverse sort" all count. A change to the program's banner has to be repeated here.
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
    // In the last two entries help stands before --version and wins. The opposite order is in the
    // next test, and together they fix the rule that the first of the two decides.
    const std::vector<std::vector<std::string>> aArgs = {
        {"-h"}, {"-?"}, {"/H"}, {"/?"}, {"-Help"}, {"-R", "missing.txt", "-h"}, {"-h", "-F", "x"},
        {"--help"}, {"-R", "missing.txt", "--help"}, {"--help", "--version"}, {"-?", "--version"},
    };
    for (const auto &args : aArgs) {
        // Standard input is a device and no file exists: the banner comes first.
        Result res = RunRowsift(args, Handle::DevNull);
        EXPECT_EQ(res.status, 0) << args[0];
        EXPECT_EQ(res.out, szBanner) << args[0];
        EXPECT_EQ(res.err, "");
    }
}

TEST(Rowsift, VersionForTheExactLongOption)
{
    // --version wherever it stands, unless a help option comes first; the
    // long options in any other spelling are column options as before, so
    // without input the status is 11.
    struct {
        std::vector<std::string> args;
        int status;
        // BORDEX_KIT_VERSION is joined to its neighbours as adjacent literals, so the build must
        // define it as a quoted string.
        const char *pszOut;
    } const aCases[] = {
        {{"--version"}, 0, "rowsift (bordex kit) " BORDEX_KIT_VERSION "\r\n"},
        {{"-F", "missing.txt", "--version", "-h"}, 0, "rowsift (bordex kit) " BORDEX_KIT_VERSION "\r\n"},
        {{"--VERSION"}, 11, ""},
        {{"--HELP"}, 11, ""},
        {{"--hel"}, 11, ""},
        {{"--vers"}, 11, ""},
        {{"--help=x"}, 11, ""},
        {{"--version=1"}, 11, ""},
        {{"--helpful"}, 11, ""},
        {{"/--help"}, 11, ""},
    };
    for (const auto &c : aCases) {
        Result res = RunRowsift(c.args, Handle::DevNull);
        EXPECT_EQ(res.status, c.status) << c.args[0];
        EXPECT_EQ(res.out, c.pszOut) << c.args[0];
        EXPECT_EQ(res.err, "");
    }
}

// ------------------------------------------------------------ sources

TEST(Rowsift, SortsStandardInputFromPipeAndFile)
{
    // Line ends are mixed and the last line has none. In the output each line ends in CR LF, the
    // unfinished one too.
    const std::string strIn = "pear\nApple\nbanana\r\ncherry\napple pie";
    for (Handle in : {Handle::Pipe, Handle::File}) {
        Result res = RunRowsift({}, in, strIn);
        EXPECT_EQ(res.status, 0);
        EXPECT_EQ(res.out, "Apple\r\napple pie\r\nbanana\r\ncherry\r\npear\r\n");
        EXPECT_EQ(res.err, "");
    }
}

TEST(Rowsift, OptionsReachTheSort)
{
    // From column 2 the keys are "b", "a", "c" and, for the one-letter line, nothing. Reversed
    // that gives c, b, a and the empty key last. The lower-case -r also shows that the option's
    // case is ignored.
    Result res = RunRowsift({"-r", "-2"}, Handle::Pipe, "xb\nya\nzc\nq\n");
    EXPECT_EQ(res.out, "zc\r\nxb\r\nya\r\nq\r\n");
    // Sorted as text, 01.01.2026 would lead. Only a comparison by year first puts 14.07.1789 at
    // the top.
    res = RunRowsift({"-G"}, Handle::Pipe, "24.12.2026 Eve\n01.01.2026 New\n14.07.1789 Bastille\n");
    EXPECT_EQ(res.out, "14.07.1789 Bastille\r\n01.01.2026 New\r\n24.12.2026 Eve\r\n");
}

TEST(Rowsift, DeviceInputWithoutFileNameEnds11)
{
    // Neither a terminal nor /dev/null counts as input, so the program must end by itself instead
    // of waiting for typing. A wait would show up as a timeout in RunRowsift.
    for (Handle in : {Handle::DevNull, Handle::Pty}) {
        Result res = RunRowsift({"-R"}, in);
        EXPECT_EQ(res.status, 11);
        EXPECT_EQ(res.out, "");
        EXPECT_EQ(res.err, "");
    }
}

TEST(Rowsift, EmptyInputWritesNothing)
{
    // Empty lines are dropped, not sorted to the front, and a line holding just a tab leaves
    // nothing either. Having nothing to write is still success, unlike the missing input that
    // gives 11.
    for (const char *psz : {"", "\n\n\r\n", "\t\n"}) {
        Result res = RunRowsift({}, Handle::Pipe, psz);
        EXPECT_EQ(res.status, 0);
        EXPECT_EQ(res.out, "");
    }
}

TEST(Rowsift, RedirectedInputIgnoresTheFileName)
{
    TempDir dir;
    // The name matches in all but case, so the named file could be found. Its text would appear in
    // the output if the name took precedence over the pipe.
    testsupport::WriteFile(dir.file("NAMED.TXT"), "from file\n");
    Result res = RunRowsift({"named.txt"}, Handle::Pipe, "from pipe\n", &dir);
    EXPECT_EQ(res.out, "from pipe\r\n");
    // The name given here does not exist, yet the status is 0: with redirected input a wrong name
    // is not even an error.
    res = RunRowsift({"nowhere.txt"}, Handle::File, "b\na\n", &dir);
    EXPECT_EQ(res.status, 0);
    EXPECT_EQ(res.out, "a\r\nb\r\n");
}

TEST(Rowsift, UnusableStandardInputTakesTheNamedFile)
{
    // Standard input closed, a directory, or open for writing only cannot be
    // read: the named file is sorted, and without one the status is 11.
    const char *const apszRedirections[] = {"0<&-", "< .", "0> write-only"};
    for (const char *pszRedirection : apszRedirections) {
        TempDir dir;
        testsupport::WriteFile(dir.file("NAMED.TXT"), "b\na\n");
        for (bool fNamed : {true, false}) {
            testsupport::Run run;
            // The shell applies the redirection to itself and then execs rowsift, so the status is
            // rowsift's own. The argument after the script becomes $0, the program to run, and
            // whatever is pushed behind it arrives through "$@".
            run.argv = {"/bin/sh", "-c", std::string("exec \"$0\" \"$@\" ") + pszRedirection, ROWSIFT_PATH};
            if (fNamed)
                run.argv.push_back("named.txt");
            run.cwd = dir.path();
            run.in = Handle::Pipe;
            // The redirection replaces this pipe before rowsift starts. The text would be in the
            // output only if the redirection had not taken effect.
            run.input = "from standard input\n";
            run.out = Handle::File;
            Result res = testsupport::RunProgram(run);
            EXPECT_EQ(res.status, fNamed ? 0 : 11) << pszRedirection << (fNamed ? " named.txt" : "");
            EXPECT_EQ(res.out, fNamed ? "a\r\nb\r\n" : "") << pszRedirection << (fNamed ? " named.txt" : "");
            EXPECT_EQ(res.err, "");
        }
    }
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
    // Since each file holds its own name, the output tells which one was opened. In the second
    // case the exact name exists too and still loses to SOME.TXT; in the third neither spelling is
    // exact, and "Some.txt" wins because 'S' (0x53) sorts before 's' (0x73).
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
        for (const std::string &strFile : c.astrFiles)
            testsupport::WriteFile(dir.file(strFile), strFile + "\n");
        // /dev/null leaves the choice to the name; a pipe or a disk file as input would make the
        // program ignore it.
        Result res = RunRowsift(c.astrArgs, Handle::DevNull, "", &dir);
        EXPECT_EQ(res.status, c.iStatus) << c.pszName;
        EXPECT_EQ(res.out, c.strOut) << c.pszName;
        EXPECT_EQ(res.err, "") << c.pszName;
    }
}

// ------------------------------------------------------- text-mode input

TEST(Rowsift, CtrlZEndsPipesButIsDataInFiles)
{
    // The pipe ends at the first Ctrl-Z, so "z" becomes the last line and "y" and "last" are lost.
    // The file keeps that one inside its line and loses only the final byte, which leaves "last"
    // without a line end.
    const std::string strIn = "b\r\nz\x1ay\nlast\x1a";
    Result res = RunRowsift({}, Handle::Pipe, strIn);
    EXPECT_EQ(res.out, "b\r\nz\r\n");
    res = RunRowsift({}, Handle::File, strIn);
    EXPECT_EQ(res.out, "b\r\nlast\r\nz\x1ay\r\n");
    // Only a Ctrl-Z that is the file's last byte goes; one before it stays.
    res = RunRowsift({}, Handle::File, "a\x1a\x1a");
    EXPECT_EQ(res.out, "a\r\n");     // "a" SUB: the SUB is cut as a control character
    // The literal is split because a hex escape takes as many hex digits as follow: "\x1ab" would
    // be read as one escape, not as Ctrl-Z and the letter b.
    res = RunRowsift({}, Handle::File, "a\x1a" "b\x1a");
    EXPECT_EQ(res.out, "a\x1a" "b\r\n");
}

TEST(Rowsift, NamedFileFollowsDiskRules)
{
    TempDir dir;
    // Both rules in one file: the Ctrl-Z between q and r is data, the one in the last byte is
    // dropped. The name differs in case from the argument, so the lookup is used as well.
    testsupport::WriteFile(dir.file("Z.TXT"), "q\x1ar\r\np\x1a");
    Result res = RunRowsift({"z.txt"}, Handle::DevNull, "", &dir);
    EXPECT_EQ(res.out, "p\r\nq\x1ar\r\n");
}

TEST(Rowsift, LoneCrStaysInsideLines)
{
    // The CR between b and x is kept as data. The extra CR before the line end of "a" is cut, so
    // that line comes back as a plain "a".
    Result res = RunRowsift({}, Handle::Pipe, "b\rx\r\na\r\r\n");
    EXPECT_EQ(res.out, "a\r\nb\rx\r\n");
}

TEST(Rowsift, LongLinesSplitAt4095Bytes)
{
    // 4095 bytes still fit in one line. The 4096 bytes of 'c' become a line of 4095 and a line of
    // one, which are then sorted separately: the single "c" is a prefix of the other and comes
    // first.
    std::string str4095(4095, 'b'), str4096(4096, 'c');
    Result res = RunRowsift({}, Handle::File, str4095 + "\n" + str4096 + "\n" + "a\n");
    EXPECT_EQ(res.out, "a\r\n" + str4095 + "\r\n" + "c\r\n" + std::string(4095, 'c') + "\r\n");
}

TEST(Rowsift, BrokenPipeIsNoSignal)
{
    // The output pipe's reader is gone: writes fail, the status stays 0.
    std::string strIn;
    for (int i = 0; i < 100000; i++)
        strIn += "line " + std::to_string(i) + "\n";
    testsupport::Run run;
    run.argv = {ROWSIFT_PATH};
    run.in = Handle::File;
    run.input = strIn;
    run.out = Handle::PipeWithoutReader;
    Result res = testsupport::RunProgram(run);
    // Writing to a pipe without a reader raises SIGPIPE, which by default kills the process and
    // would be reported here as its signal.
    EXPECT_EQ(res.signal, 0);
    EXPECT_EQ(res.status, 0);
    EXPECT_EQ(res.err, "");
}

TEST(Rowsift, OutOfMemoryEnds99Silently)
{
#if defined(__SANITIZE_ADDRESS__) || defined(ROWSIFT_SANITIZED)
    GTEST_SKIP() << "the sanitizer reserves more address space than the limit";
#else
    // Too little memory, and no temporary directory to spill to.
    std::string strIn;
    // Each line is 100 bytes plus its number and a newline, about 42.7 million bytes in all. The
    // limit of 24 << 20 is 25,165,824 bytes, so the text cannot be held in memory whole.
    std::string strLine(100, 'x');
    for (int i = 0; i < 400000; i++)
        strIn += strLine + std::to_string(i) + "\n";
    for (Handle in : {Handle::File, Handle::Pipe}) {
        Result res = RunRowsift({}, in, strIn, nullptr, 24u << 20,
                                {{"TMPDIR", "/nonexistent/rowsift-test"}});
        EXPECT_EQ(res.status, 99);
        // Nothing may have been written before the failure, so a caller never takes part of a
        // sorted text for the whole.
        EXPECT_EQ(res.out, "");
        EXPECT_EQ(res.err, "");
    }
#endif
}

} // namespace
