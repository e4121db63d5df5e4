// The helper bordexpm: started by hand it refuses bad arguments quietly;
// started by bordex, a missing, killed or failing helper is reported as
// such.
#include "tool_fixture.h"

#include <sys/stat.h>

namespace tooltest {
namespace {

using testsupport::Printable;

void CopyProgram(const std::string &from, const std::string &to)
{
    testsupport::WriteFile(to, testsupport::ReadFile(from));
    chmod(to.c_str(), 0755);
}

struct HandCase {
    const char *name;
    std::vector<std::string> args;
};

void PrintTo(const HandCase &c, std::ostream *os)
{
    *os << Shown("bordexpm", c.args);
}

class HelperByHand : public ToolTest, public ::testing::WithParamInterface<HandCase> {};

TEST_P(HelperByHand, EndsWithEightAndSaysNothing)
{
    SetClip("some text");
    testsupport::Run run;
    run.argv = {BordexpmPath()};
    run.argv.insert(run.argv.end(), GetParam().args.begin(), GetParam().args.end());
    run.setenv = baseEnv;
    run.unsetenv = {"OS2_FAULTS"};
    Result r = testsupport::RunProgram(run);
    EXPECT_EQ(r.status, 8);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(ClipText(), "some text");
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, HelperByHand,
    ::testing::Values(HandCase{"NoArgument", {}},
                      HandCase{"TwoArguments", {"12;0;5;0", "extra"}},
                      HandCase{"ThreeNumbers", {"1;2;3"}},
                      HandCase{"NoNumbers", {"a;b;c;d"}},
                      HandCase{"Empty", {""}},
                      // Well formed, but no object of a parent lies there.
                      HandCase{"NoSuchObject", {"12;0;5;0"}},
                      HandCase{"ArenaStartNoObject", {"134217728;2048;1;0"}},
                      HandCase{"TextBehindIgnored", {"12;0;5;0;9"}}),
    [](const auto &info) { return std::string(info.param.name); });

// A directory holding a copy of bordex and, if asked, a stand-in helper.
class HelperInstall : public ToolTest {
protected:
    std::string Install(const std::string &helperScript)
    {
        std::string bin = dir.file("bin");
        mkdir(bin.c_str(), 0755);
        CopyProgram(BordexPath(), bin + "/bordex");
        if (!helperScript.empty()) {
            testsupport::WriteFile(bin + "/bordexpm", helperScript);
            chmod((bin + "/bordexpm").c_str(), 0755);
        }
        return bin + "/bordex";
    }

    Result ReadWith(const std::string &program)
    {
        Invocation how;
        how.args = {"-r"};
        how.program = program;
        how.env = {{"PATH", dir.file("nothing-here")}};
        return Bordex(how);
    }
};

TEST_F(HelperInstall, MissingHelperIsNamed)
{
    SetClip("text");
    std::string bordex = Install("");
    Result r = ReadWith(bordex);
    EXPECT_EQ(r.status, 8);
    EXPECT_EQ(r.err, ErrorLine(bordex, "bordexpm.exe: error 2 on DosStartSession"));
    EXPECT_EQ(r.out, "");
}

// A helper file that may be run but is no program (no executable format,
// no #! line) cannot be started.
TEST_F(HelperInstall, HelperThatIsNoProgramIsNamed)
{
    SetClip("text");
    std::string bordex = Install("not a program\n");
    Result r = ReadWith(bordex);
    EXPECT_EQ(r.status, 8);
    EXPECT_EQ(r.err, ErrorLine(bordex, "bordexpm.exe: error 11 on DosStartSession"));
    EXPECT_EQ(r.out, "");
    ExpectNothingLeftBehind();
}

TEST_F(HelperInstall, HelperFoundAlongPath)
{
    SetClip("text");
    std::string bordex = Install("");
    Invocation how;
    how.args = {"-r"};
    how.program = bordex;
    std::string helperDir = BordexpmPath().substr(0, BordexpmPath().rfind('/'));
    how.env = {{"PATH", dir.file("nothing-here") + ":" + helperDir}};
    Result r = Bordex(how);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "text");
}

TEST_F(HelperInstall, HelperEndingOtherwiseIsAnError)
{
    // Killed from outside, ending with a status other than 0 and 8, or
    // ending well without a whole, possible size word on the pipe (whose
    // handle is the third number of its argument): the tool reports it
    // like the helper's own failure, and does not wait for ever.
    const char *scripts[] = {
        "#!/bin/sh\nkill -9 $$\n",
        "#!/bin/sh\nexit 3\n",
        "#!/bin/sh\nexit 8\n",
        "#!/bin/sh\nexit 0\n",
        "#!/bin/sh\na=${1#*;}; a=${a#*;}; fd=${a%%;*}\nprintf 'ab' >&\"$fd\"\n",
        "#!/bin/sh\na=${1#*;}; a=${a#*;}; fd=${a%%;*}\nprintf '\\0\\0\\0\\0' >&\"$fd\"\n",
        "#!/bin/sh\na=${1#*;}; a=${a#*;}; fd=${a%%;*}\nprintf '\\377\\377\\377\\177' >&\"$fd\"\n",
    };
    SetClip("text");
    for (const char *script : scripts) {
        std::string bordex = Install(script);
        Result r = ReadWith(bordex);
        EXPECT_FALSE(r.timedOut) << script;
        EXPECT_EQ(r.status, 8) << script;
        EXPECT_EQ(r.err, ErrorLine(bordex, "bordexpm.exe: an error occured")) << script;
        EXPECT_EQ(r.out, "");
        ExpectNothingLeftBehind();
    }
}

}  // namespace
}  // namespace tooltest
