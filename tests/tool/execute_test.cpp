// bordex -x: the clipboard text runs through the command processor, found
// by COMSPEC or as CMD.EXE, with "/c" and the whole text as its arguments.
#include "tool_fixture.h"

#include <sys/stat.h>

namespace tooltest {
namespace {

using testsupport::Printable;

class ExecuteTest : public ToolTest {
protected:
    // A stand-in command processor: records its arguments, one per line
    // with their byte counts, then does what its name says.
    std::string Processor(const std::string &path, const std::string &ending)
    {
        testsupport::WriteFile(path,
                               "#!/bin/sh\n"
                               "for arg; do printf '%s|%s\\n' \"${#arg}\" \"$arg\"; done > \"$ARGS_OUT\"\n" +
                                   ending + "\n");
        chmod(path.c_str(), 0755);
        return path;
    }

    Result Execute(std::vector<std::pair<std::string, std::string>> env,
                   std::vector<std::string> args = {"-x"}, std::string cwd = "")
    {
        Invocation how;
        how.args = args;
        how.env = env;
        how.env.emplace_back("ARGS_OUT", dir.file("args"));
        how.cwd = cwd;
        return Bordex(how);
    }

    std::string Recorded() { return testsupport::ReadFile(dir.file("args")); }
};

TEST_F(ExecuteTest, WholeTextIsOneArgumentAfterSlashC)
{
    const std::string text = "echo one\r\necho 'two three'\r\n";
    SetClip(text);
    std::string proc = Processor(dir.file("proc"), "exit 0");
    Result r = Execute({{"COMSPEC", proc}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Printable(Recorded()),
              Printable("2|/c\n" + std::to_string(text.size()) + "|" + text + "\n"));
}

TEST_F(ExecuteTest, StatusIsTheProcessorsResult)
{
    SetClip("anything");
    struct Case {
        const char *ending;
        int status;
    } cases[] = {
        {"exit 0", 0},
        {"exit 3", 3},
        {"exit 200", 200},
        {"kill -9 $$", 99},    // ended by a signal
        {"kill -TERM $$", 99},
    };
    for (const Case &c : cases) {
        std::string proc = Processor(dir.file("proc"), c.ending);
        Result r = Execute({{"COMSPEC", proc}});
        EXPECT_EQ(r.status, c.status) << c.ending;
        EXPECT_EQ(r.err, "") << c.ending;
    }
}

TEST_F(ExecuteTest, EchoWritesTheTextBeforeTheCommandRuns)
{
    SetClip("the text\r\n");
    std::string proc = Processor(dir.file("proc"), "printf 'output of the command'");
    Result r = Execute({{"COMSPEC", proc}}, {"-xe"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "the text\r\noutput of the command");
}

TEST_F(ExecuteTest, FindsCmdExeIgnoringLetterCase)
{
    SetClip("x");
    std::string work = dir.file("work"), path1 = dir.file("path1"), path2 = dir.file("path2");
    for (const std::string &d : {work, path1, path2})
        mkdir(d.c_str(), 0755);
    std::string pathVar = path1 + ":" + path2;

    // Along PATH, in the first directory that has it, whatever its case.
    Processor(path2 + "/Cmd.Exe", "exit 12");
    EXPECT_EQ(Execute({{"PATH", pathVar}}, {"-x"}, work).status, 12);
    Processor(path1 + "/cmd.exe", "exit 11");
    EXPECT_EQ(Execute({{"PATH", pathVar}}, {"-x"}, work).status, 11);

    // The current directory comes first.
    Processor(work + "/CMD.EXE", "exit 10");
    EXPECT_EQ(Execute({{"PATH", pathVar}}, {"-x"}, work).status, 10);

    // COMSPEC comes before both, also in other letter case; a COMSPEC that
    // names a directory or nothing is passed over.
    Processor(dir.file("Shell"), "exit 9");
    EXPECT_EQ(Execute({{"PATH", pathVar}, {"COMSPEC", dir.file("SHELL")}}, {"-x"}, work).status, 9);
    EXPECT_EQ(Execute({{"PATH", pathVar}, {"COMSPEC", path1}}, {"-x"}, work).status, 10);
    EXPECT_EQ(Execute({{"PATH", pathVar}, {"COMSPEC", dir.file("none")}}, {"-x"}, work).status, 10);
}

TEST_F(ExecuteTest, NoProcessorGivesMinusOne)
{
    SetClip("x");
    std::string empty = dir.file("empty");
    mkdir(empty.c_str(), 0755);
    Result r = Execute({{"PATH", empty}, {"COMSPEC", dir.file("none")}}, {"-x"}, empty);
    EXPECT_EQ(r.status, 255);   // -1 as an exit status
    EXPECT_EQ(r.err, "");

    // Found but not executable: it cannot be started.
    testsupport::WriteFile(empty + "/cmd.exe", "not a program");
    chmod((empty + "/cmd.exe").c_str(), 0644);
    EXPECT_EQ(Execute({{"PATH", empty}}, {"-x"}, empty).status, 255);
}

TEST_F(ExecuteTest, ExampleProcessorRunsTheTextAsAScript)
{
    SetClip("printf 'from the clipboard'\r\nexit 4\r\n");
    Result r = Execute({{"COMSPEC", EXAMPLE_COMSPEC}});
    EXPECT_EQ(r.status, 4) << r.err;
    EXPECT_EQ(r.out, "from the clipboard");
}

// No Wayland client library is ever loaded (the side speaks the protocol
// itself): the processor, bordex's child, counts it among its parent's
// mappings.
TEST_F(ExecuteTest, NoWaylandLibraryIsLoadedWithoutACompositor)
{
    SetClip("x");
    std::string proc = Processor(dir.file("proc"),
                                 "grep -c -e libwayland-client -e libffi /proc/$PPID/maps");
    Result r = Execute({{"COMSPEC", proc}});
    EXPECT_EQ(r.out, "0\n") << r.err;
}

}  // namespace
}  // namespace tooltest
