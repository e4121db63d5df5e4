// The shell completion of rowsift and bordex, in a folder of its own that
// holds notes.txt, Names.TXT and the folder sub.  In bash the function each
// script registers is called as bash calls it on Tab (COMP_WORDS,
// COMP_CWORD) and what it leaves in COMPREPLY is compared; each case runs
// in a bare bash and again with bash-completion loaded, whose file-name
// helper the rowsift script then uses.  In fish, `complete -C` gives what
// Tab would offer for the command line.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "process.h"

namespace {

using testsupport::Result;

const char kBashCompletion[] = "/usr/share/bash-completion/bash_completion";
const char kFish[] = "/usr/bin/fish";

// Loads the scripts (a setup script first, when given), sets COMP_WORDS to
// the words after $2 with the last one being completed, calls the function
// that `complete -p` names for the program, and prints COMPREPLY.
const char kDriver[] = R"sh(
setup=$1; shift
[ -z "$setup" ] || . "$setup" || exit 90
. "$COMPLETION_DIR/rowsift" || exit 91
. "$COMPLETION_DIR/bordex" || exit 92
COMP_WORDS=("$@")
COMP_CWORD=$(($# - 1))
COMP_LINE="$*"
COMP_POINT=${#COMP_LINE}
spec=$(complete -p "$1") || exit 93
[[ $spec =~ -F\ ([^ ]+) ]] || exit 94
COMPREPLY=()
"${BASH_REMATCH[1]}" "$1" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
printf '%s\n' "${COMPREPLY[@]}"
)sh";

struct Case {
    const char *name;
    std::vector<std::string> words;     // the command line, the last word under Tab
    std::vector<std::string> offered;   // in any order
};

void PrintTo(const Case &c, std::ostream *os)
{
    *os << testsupport::CommandLine(c.words) << "<TAB>";
}

bool Exists(const char *pszPath)
{
    struct stat st;
    return stat(pszPath, &st) == 0;
}

// Runs a shell on the completion scripts in dir/work, with dir/home (which
// holds notes.txt) for its home, and returns the first field (up to a TAB) of each line it prints,
// sorted.
std::vector<std::string> Offered(const testsupport::TempDir &dir, std::vector<std::string> argv)
{
    std::string work = dir.file("work");
    mkdir(work.c_str(), 0700);
    testsupport::WriteFile(work + "/notes.txt", "b\na\n");
    testsupport::WriteFile(work + "/Names.TXT", "b\na\n");
    mkdir((work + "/sub").c_str(), 0700);
    mkdir(dir.file("home").c_str(), 0700);
    // A file in the home folder, for ~ to reach.
    testsupport::WriteFile(dir.file("home") + "/notes.txt", "b\na\n");

    testsupport::Run run;
    run.argv = std::move(argv);
    run.cwd = work;
    // fish keeps its settings in the home folder: the test's own.
    run.setenv = {{"COMPLETION_DIR", COMPLETION_DIR}, {"HOME", dir.file("home")}};
    run.unsetenv = {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_DATA_DIRS"};
    Result r = testsupport::RunProgram(run);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");

    std::vector<std::string> offered;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty())
            offered.push_back(line.substr(0, line.find('\t')));
    std::sort(offered.begin(), offered.end());
    return offered;
}

class CompletionTest : public ::testing::TestWithParam<Case> {
protected:
    // What Tab offers in a bare bash or one with bash-completion loaded.
    std::vector<std::string> Offered(const std::vector<std::string> &words, bool withBashCompletion)
    {
        std::vector<std::string> argv = {"/bin/bash", "--norc", "--noprofile", "-c", kDriver, "bash",
                                         withBashCompletion ? kBashCompletion : ""};
        argv.insert(argv.end(), words.begin(), words.end());
        return ::Offered(dir, argv);
    }

    testsupport::TempDir dir;
};

TEST_P(CompletionTest, OffersTheProgramsOwnForms)
{
    std::vector<std::string> expected = GetParam().offered;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Offered(GetParam().words, false), expected) << "in a bare bash";

    if (!Exists(kBashCompletion))
        GTEST_SKIP() << kBashCompletion << " is missing (package bash-completion)";
    EXPECT_EQ(Offered(GetParam().words, true), expected) << "with bash-completion";
}

INSTANTIATE_TEST_SUITE_P(
    Rowsift, CompletionTest,
    ::testing::Values(
        Case{"Dash", {"rowsift", "-"}, {"-R", "-F", "-G", "-U", "-H", "--help", "--version"}},
        Case{"DashAfterFile", {"rowsift", "notes.txt", "-R", "-"},
             {"-R", "-F", "-G", "-U", "-H", "--help", "--version"}},
        Case{"LowerCaseLetter", {"rowsift", "-r"}, {"-r"}},
        Case{"UpperCaseLetter", {"rowsift", "-G"}, {"-G"}},
        Case{"LongOptions", {"rowsift", "--"}, {"--help", "--version"}},
        Case{"LongVersion", {"rowsift", "--v"}, {"--version"}},
        Case{"Slash", {"rowsift", "/"}, {"/R", "/F", "/G", "/U", "/H"}},
        Case{"SlashLowerCase", {"rowsift", "/f"}, {"/f"}},
        Case{"FileName", {"rowsift", "-R", "n"}, {"notes.txt"}},
        // ~ becomes an absolute name, which rowsift takes for an option.
        Case{"NoFileAfterTilde", {"rowsift", "~/n"}, {}},
        Case{"AnyFile", {"rowsift", ""}, {"Names.TXT", "notes.txt", "sub"}}),
    [](const auto &info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Bordex, CompletionTest,
    ::testing::Values(
        Case{"Dash", {"bordex", "-"},
             {"-w", "-p", "-a", "-r", "-x", "-c", "-e", "-h", "--help", "--version"}},
        Case{"UpperCaseLetter", {"bordex", "-W"}, {"-W"}},
        Case{"LongOptions", {"bordex", "--"}, {"--help", "--version"}},
        Case{"OnlyEchoAfterAnAction", {"bordex", "-w", "-"}, {"-e"}},
        Case{"UpperCaseEchoAfterAnAction", {"bordex", "-X", "-E"}, {"-E"}},
        Case{"ActionAmongGroupedLetters", {"bordex", "-ea", "-"}, {}},
        Case{"NothingAfterActionAndEcho", {"bordex", "-we", "-"}, {}},
        Case{"EchoKeepsTheActionsOpen", {"bordex", "-e", "-r"}, {"-r"}},
        Case{"NoOptionAfterDoubleDash", {"bordex", "--", "-"}, {}},
        Case{"NothingAfterLongHelp", {"bordex", "--help", "-"}, {}},
        Case{"EmptyWordOffersTheOptions", {"bordex", ""},
             {"-w", "-p", "-a", "-r", "-x", "-c", "-e", "-h", "--help", "--version"}}),
    [](const auto &info) { return std::string(info.param.name); });

// fish, on a command line as typed: the letters in the case fish knows
// them, grouped letters completed as fish groups them.
struct FishCase {
    const char *name;
    const char *pszLine;
    std::vector<std::string> offered;   // in any order
};

void PrintTo(const FishCase &c, std::ostream *os)
{
    *os << c.pszLine << "<TAB>";
}

class FishCompletionTest : public ::testing::TestWithParam<FishCase> {
protected:
    testsupport::TempDir dir;
};

TEST_P(FishCompletionTest, OffersTheProgramsOwnForms)
{
    if (!Exists(kFish))
        GTEST_SKIP() << kFish << " is missing (package fish)";
    std::vector<std::string> expected = GetParam().offered;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Offered(dir, {kFish, "--no-config", "-c",
                            "source $COMPLETION_DIR/../fish/rowsift.fish; "
                            "and source $COMPLETION_DIR/../fish/bordex.fish; "
                            "and complete -C $argv[1]",
                            GetParam().pszLine}),
              expected);
}

INSTANTIATE_TEST_SUITE_P(
    Fish, FishCompletionTest,
    ::testing::Values(
        FishCase{"RowsiftDash", "rowsift -", {"-R", "-F", "-G", "-U", "-H", "--help", "--version"}},
        FishCase{"RowsiftLongOptions", "rowsift --", {"--help", "--version"}},
        FishCase{"RowsiftLowerCaseLetter", "rowsift -r", {"-R"}},
        // rowsift finds its file whatever the letter case, and so does fish.
        FishCase{"RowsiftFileName", "rowsift -R n", {"Names.TXT", "notes.txt"}},
        FishCase{"RowsiftAnyFile", "rowsift ", {"Names.TXT", "notes.txt", "sub/"}},
        FishCase{"RowsiftSlash", "rowsift /", {"/R", "/F", "/G", "/U", "/H"}},
        FishCase{"RowsiftNoFileAfterTilde", "rowsift ~/n", {}},
        FishCase{"BordexDash", "bordex -",
                 {"-w", "-p", "-a", "-r", "-x", "-c", "-e", "-h", "--help", "--version"}},
        FishCase{"BordexOnlyEchoAfterAnAction", "bordex -w -", {"-e"}},
        FishCase{"BordexEchoGroupedWithAnAction", "bordex -w", {"-we"}},
        FishCase{"BordexActionsGroupedWithEcho", "bordex -e",
                 {"-ew", "-ep", "-ea", "-er", "-ex", "-ec", "-eh"}},
        FishCase{"BordexNothingAfterActionAndEcho", "bordex -we -", {}},
        FishCase{"BordexNoOptionAfterDoubleDash", "bordex -- -", {}},
        FishCase{"BordexNothingAfterLongHelp", "bordex --help -", {}},
        FishCase{"BordexNoFileNames", "bordex ", {}}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
