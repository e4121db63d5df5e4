// bordex's command line: the option letters, the usage text, and the
// action chosen from the redirection of the standard handles.
#include "tool_fixture.h"

namespace tooltest {
namespace {

using testsupport::Printable;

// A command line that bordex answers without touching the clipboard.
struct AnsweredLine {
    std::vector<std::string> args;
    Handle in, out;
};

void PrintTo(const AnsweredLine &line, std::ostream *os)
{
    *os << Shown("bordex", line.args) << ", in " << line.in << ", out " << line.out;
}

class AnswerTest : public ToolTest {
protected:
    // Runs bordex on a clipboard that holds "untouched", with input it
    // must not read, and checks that the clipboard still holds it.
    Result RunAnswered(const AnsweredLine &line)
    {
        SetClip("untouched");
        Invocation how;
        how.args = line.args;
        how.in = line.in;
        how.out = line.out;
        how.input = line.in == Handle::Pty ? "" : "input that must not be read";
        Result r = Bordex(how);
        EXPECT_EQ(ClipText(), "untouched");
        return r;
    }
};

struct UsageCase {
    const char *name;
    std::vector<std::string> args;
    Handle in, out;
    char chComplaint;   // getopt complains first about this letter; 0: none
};

void PrintTo(const UsageCase &c, std::ostream *os)
{
    PrintTo(AnsweredLine{c.args, c.in, c.out}, os);
}

class UsageTest : public AnswerTest, public ::testing::WithParamInterface<UsageCase> {};

TEST_P(UsageTest, PrintsUsageWithStatusOne)
{
    const UsageCase &c = GetParam();
    Result r = RunAnswered({c.args, c.in, c.out});

    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(Printable(r.out), Printable(UsageText()));
    if (c.chComplaint != 0)
        EXPECT_EQ(r.err, BordexPath() + ": invalid option -- '" + c.chComplaint + "'\r\n");
    else
        EXPECT_EQ(r.err, "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UsageTest,
    ::testing::Values(
        UsageCase{"NothingRedirected", {}, Handle::Pty, Handle::Pty, 0},
        UsageCase{"NulDeviceIsNoRedirection", {}, Handle::DevNull, Handle::Pty, 0},
        UsageCase{"EchoAloneAtConsole", {"-e"}, Handle::Pty, Handle::Pty, 0},
        UsageCase{"HelpLetter", {"-h"}, Handle::Pipe, Handle::Pipe, 0},
        UsageCase{"HelpUpperCase", {"-H"}, Handle::Pipe, Handle::Pipe, 0},
        UsageCase{"HelpAfterAction", {"-w", "-h"}, Handle::Pipe, Handle::Pipe, 0},
        UsageCase{"HelpGroupedAfterAction", {"-wh"}, Handle::Pipe, Handle::Pipe, 0},
        UsageCase{"LettersAfterHelpUnread", {"-h", "-z"}, Handle::Pipe, Handle::Pipe, 0},
        UsageCase{"QuestionMark", {"-?"}, Handle::Pipe, Handle::Pipe, 0},
        UsageCase{"UnknownLetter", {"-z"}, Handle::Pipe, Handle::Pipe, 'z'},
        UsageCase{"UnknownLetterAfterAction", {"-wz"}, Handle::Pipe, Handle::Pipe, 'z'},
        UsageCase{"TwoActions", {"-w", "-r"}, Handle::Pipe, Handle::Pipe, 0},
        UsageCase{"SameActionTwice", {"-ww"}, Handle::Pipe, Handle::Pipe, 0},
        UsageCase{"TwoActionsGrouped", {"-wr"}, Handle::Pipe, Handle::Pipe, 0},
        UsageCase{"SecondActionStopsScan", {"-w", "-r", "-z"}, Handle::Pipe, Handle::Pipe, 0},
        // --help and --version come after the letters before them: a usage
        // error there wins.  Other arguments beginning with "--" are
        // getopt's letters, '-' first.
        UsageCase{"UnknownLetterBeforeLongHelp", {"-z", "--help"}, Handle::Pipe, Handle::Pipe, 'z'},
        UsageCase{"TwoActionsBeforeLongHelp", {"-w", "-r", "--help"}, Handle::Pipe, Handle::Pipe, 0},
        UsageCase{"HelpLetterBeforeVersion", {"-h", "--version"}, Handle::Pipe, Handle::Pipe, 0},
        UsageCase{"LongHelpUpperCase", {"--HELP"}, Handle::Pipe, Handle::Pipe, '-'},
        UsageCase{"LongHelpShortened", {"--he"}, Handle::Pipe, Handle::Pipe, '-'},
        UsageCase{"LongHelpWithValue", {"--help=yes"}, Handle::Pipe, Handle::Pipe, '-'},
        UsageCase{"LongVersionShortened", {"--vers"}, Handle::Pty, Handle::Pty, '-'}),
    [](const auto &info) { return std::string(info.param.name); });

// --help prints the usage text and --version the version, both with status
// 0, when getopt would reach them: the letters before them count (a usage
// error among them is the usage error, above), nothing after them does.
enum class Answer { Help, Version };

struct LongCase {
    const char *name;
    std::vector<std::string> args;
    Handle in, out;
    Answer answer;
};

void PrintTo(const LongCase &c, std::ostream *os)
{
    PrintTo(AnsweredLine{c.args, c.in, c.out}, os);
}

class LongOptionTest : public AnswerTest, public ::testing::WithParamInterface<LongCase> {};

TEST_P(LongOptionTest, AnswersWithStatusZero)
{
    const LongCase &c = GetParam();
    Result r = RunAnswered({c.args, c.in, c.out});

    EXPECT_EQ(r.status, 0);
    if (c.answer == Answer::Help)
        EXPECT_EQ(Printable(r.out), Printable(UsageText()));
    else
        EXPECT_EQ(r.out, "bordex (bordex kit) " BORDEX_KIT_VERSION "\r\n");
    EXPECT_EQ(r.err, "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LongOptionTest,
    ::testing::Values(
        LongCase{"Help", {"--help"}, Handle::Pty, Handle::Pty, Answer::Help},
        LongCase{"HelpWithBothRedirected", {"--help"}, Handle::Pipe, Handle::Pipe, Answer::Help},
        LongCase{"HelpAfterAction", {"-w", "--help"}, Handle::Pipe, Handle::Pipe, Answer::Help},
        LongCase{"HelpAfterEchoAtConsole", {"-e", "--help"}, Handle::Pty, Handle::Pty, Answer::Help},
        LongCase{"HelpAfterOperand", {"name", "--help"}, Handle::Pipe, Handle::File, Answer::Help},
        LongCase{"ArgumentsAfterHelpUnread", {"--help", "-z", "-wr"}, Handle::Pipe, Handle::Pipe, Answer::Help},
        LongCase{"Version", {"--version"}, Handle::Pty, Handle::Pty, Answer::Version},
        LongCase{"VersionAfterAction", {"-r", "--version"}, Handle::Pty, Handle::File, Answer::Version},
        LongCase{"FirstLongOptionWinsVersion", {"--version", "--help"}, Handle::Pipe, Handle::Pipe, Answer::Version},
        LongCase{"FirstLongOptionWinsHelp", {"--help", "--version"}, Handle::Pipe, Handle::Pipe, Answer::Help}),
    [](const auto &info) { return std::string(info.param.name); });

// Which action runs, told apart by their effects: the clipboard holds
// "before"; the input is "new text".
enum class Effect { Write, WriteEcho, Read };

struct ChoiceCase {
    const char *name;
    std::vector<std::string> args;
    Handle in, out;
    Effect effect;
    // The default lets a row end after its effect; only PosixlyCorrect fills this in.
    std::vector<std::pair<std::string, std::string>> env = {};
};

// The environment is shown too, because the PosixlyCorrect row depends on it for its result.
void PrintTo(const ChoiceCase &c, std::ostream *os)
{
    *os << Shown("bordex", c.args, c.env) << ", in " << c.in << ", out " << c.out;
}

class ActionChoiceTest : public ToolTest, public ::testing::WithParamInterface<ChoiceCase> {};

// The clipboard and standard output together identify the action: a write leaves "new text" and
// prints nothing, a write with echo also prints it, and a read leaves "before" and prints that.
TEST_P(ActionChoiceTest, RunsTheChosenAction)
{
    const ChoiceCase &c = GetParam();
    SetClip("before");

    Invocation how;
    how.args = c.args;
    how.in = c.in;
    how.out = c.out;
    how.env = c.env;
    how.input = "new text";
    // The only row with terminal input expects a read. Should a write be chosen by mistake, the
    // mark ends its input, and the clipboard check then fails.
    if (c.in == Handle::Pty)   // a terminal's input ends at Ctrl-Z
        how.input += '\x1a';
    Result r = Bordex(how);

    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    switch (c.effect) {
    case Effect::Write:
        EXPECT_EQ(ClipText(), "new text");
        // Output sent to the null device cannot show whether there was an echo, so that row proves
        // only the clipboard.
        if (c.out != Handle::DevNull) {
            EXPECT_EQ(r.out, "");
        }
        break;
    case Effect::WriteEcho:
        EXPECT_EQ(ClipText(), "new text");
        EXPECT_EQ(r.out, "new text");
        break;
    case Effect::Read:
        EXPECT_EQ(ClipText(), "before");
        EXPECT_EQ(r.out, "before");
        break;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ActionChoiceTest,
    ::testing::Values(
        // No letter: the redirection decides.
        ChoiceCase{"PipeToPipe", {}, Handle::Pipe, Handle::Pipe, Effect::WriteEcho},
        ChoiceCase{"FileToFile", {}, Handle::File, Handle::File, Effect::WriteEcho},
        ChoiceCase{"PipeToTerminal", {}, Handle::Pipe, Handle::Pty, Effect::Write},
        ChoiceCase{"FileToNulDevice", {}, Handle::File, Handle::DevNull, Effect::Write},
        ChoiceCase{"TerminalToPipe", {}, Handle::Pty, Handle::Pipe, Effect::Read},
        ChoiceCase{"NulDeviceToFile", {}, Handle::DevNull, Handle::File, Effect::Read},
        ChoiceCase{"EchoOnlyWithRedirectedInput", {"-e"}, Handle::Pipe, Handle::Pty, Effect::WriteEcho},
        // A letter wins over the redirection.
        ChoiceCase{"WriteLetter", {"-w"}, Handle::Pipe, Handle::Pipe, Effect::Write},
        ChoiceCase{"WriteUpperCase", {"-W"}, Handle::Pipe, Handle::Pipe, Effect::Write},
        ChoiceCase{"WriteEchoGrouped", {"-we"}, Handle::Pipe, Handle::Pty, Effect::WriteEcho},
        ChoiceCase{"EchoWriteGrouped", {"-Ew"}, Handle::Pipe, Handle::Pty, Effect::WriteEcho},
        ChoiceCase{"WriteEchoApart", {"-w", "-e"}, Handle::Pipe, Handle::Pty, Effect::WriteEcho},
        ChoiceCase{"ReadWithRedirectedInput", {"-r"}, Handle::Pipe, Handle::Pipe, Effect::Read},
        ChoiceCase{"ReadUpperCase", {"-R"}, Handle::File, Handle::File, Effect::Read},
        ChoiceCase{"ReadEchoHasNoEffect", {"-re"}, Handle::Pipe, Handle::Pipe, Effect::Read},
        ChoiceCase{"FileNameIgnored", {"-w", "no-such-file.txt"}, Handle::Pipe, Handle::Pipe, Effect::Write},
        ChoiceCase{"OptionAfterOperand", {"name", "-r"}, Handle::Pipe, Handle::Pipe, Effect::Read},
        // "--" ends the options and POSIXLY_CORRECT stops at the first operand:
        // the letter after them is no option, so the default applies.
        ChoiceCase{"AfterDoubleDash", {"--", "-r"}, Handle::File, Handle::Pty, Effect::Write},
        ChoiceCase{"PosixlyCorrect", {"name", "-r"}, Handle::Pipe, Handle::Pty, Effect::Write,
                   {{"POSIXLY_CORRECT", "1"}}},
        ChoiceCase{"LoneDashIsOperand", {"-", "-r"}, Handle::Pipe, Handle::Pipe, Effect::Read},
        // Nor is a --help there an option.
        ChoiceCase{"LongHelpAfterDoubleDash", {"--", "--help"}, Handle::File, Handle::Pty, Effect::Write},
        ChoiceCase{"LongHelpAfterOperandPosixly", {"name", "--help"}, Handle::Pipe, Handle::Pty,
                   Effect::Write, {{"POSIXLY_CORRECT", "1"}}}),
    [](const auto &info) { return std::string(info.param.name); });

// With no letter and a terminal as output, an input counted as not redirected would give the usage
// text and status 1; status 8 with a read error shows that the write action was chosen.
TEST_F(ToolTest, ClosedStandardInputCountsAsRedirected)
{
    // The handle query fails, so input counts as redirected and the write
    // action tries to read it.
    SetClip("before");
    Invocation how;
    how.in = Handle::Closed;
    how.out = Handle::Pty;
    Result r = Bordex(how);
    EXPECT_EQ(r.status, 8);
    EXPECT_EQ(r.err, ErrorLine(BordexPath(), "error 6 on DosRead"));
    // The failed read must come before any change to the clipboard, so the old text survives.
    EXPECT_EQ(ClipText(), "before");
}

}  // namespace
}  // namespace tooltest
