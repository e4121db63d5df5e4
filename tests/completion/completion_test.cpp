// The bash completion of rowsift and bordex: the function each script
// registers is called as bash calls it on Tab (COMP_WORDS, COMP_CWORD), in
// a folder of its own, and what it leaves in COMPREPLY is compared.  Each
// case runs in a bare bash and again with bash-completion loaded, whose
// file-name helper the rowsift script then uses.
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

class CompletionTest : public ::testing::TestWithParam<Case> {
protected:
    // What Tab offers, in sorted order, from a bare bash or one with
    // bash-completion loaded; the folder holds notes.txt, Names.TXT and
    // the folder sub.
    std::vector<std::string> Offered(const std::vector<std::string> &words, bool withBashCompletion)
    {
        testsupport::WriteFile(dir.file("notes.txt"), "b\na\n");
        testsupport::WriteFile(dir.file("Names.TXT"), "b\na\n");
        mkdir(dir.file("sub").c_str(), 0700);

        testsupport::Run run;
        run.argv = {"/bin/bash", "--norc", "--noprofile", "-c", kDriver, "bash",
                    withBashCompletion ? kBashCompletion : ""};
        run.argv.insert(run.argv.end(), words.begin(), words.end());
        run.cwd = dir.path();
        run.setenv = {{"COMPLETION_DIR", COMPLETION_DIR}};
        Result r = testsupport::RunProgram(run);
        EXPECT_FALSE(r.timedOut);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");

        std::vector<std::string> offered;
        std::istringstream lines(r.out);
        for (std::string line; std::getline(lines, line);)
            if (!line.empty())
                offered.push_back(line);
        std::sort(offered.begin(), offered.end());
        return offered;
    }

    testsupport::TempDir dir;
};

TEST_P(CompletionTest, OffersTheProgramsOwnForms)
{
    std::vector<std::string> expected = GetParam().offered;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Offered(GetParam().words, false), expected) << "in a bare bash";

    struct stat st;
    if (stat(kBashCompletion, &st) != 0)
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

}  // namespace
