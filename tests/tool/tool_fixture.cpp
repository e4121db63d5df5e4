/*
 * Runs the clipboard programs as child processes on a desktop private to each test, and checks
 * what they leave there. Both Bordex overloads and Clipctl fill a testsupport::Run with baseEnv
 * and hand it to RunProgram, which puts the tool and its observer on the same desktop. The
 * clipboard can be read back through clipctl or straight from its store file. The end check scans
 * /proc and the store directory for leftovers.
 */
#include "tool_fixture.h"

#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>

namespace tooltest {

std::string BordexPath() { return BORDEX_BIN; }
std::string BordexpmPath() { return BORDEXPM_BIN; }
std::string FaultyBordexPath() { return FAULTY_BORDEX_BIN; }
std::string ClipctlPath() { return CLIPCTL_BIN; }

std::string UsageText()
{
    static const char *const lines[] = {
        "      Usage:     bordex [-<option>]                        ",
        "     option: -w  write stdin to clipboard: replace mode   ",
        "             -p  write stdin to clipboard: prepend mode   ",
        "             -a  write stdin to clipboard: append mode    ",
        "             -x  execute content of clipboard via cmd.exe ",
        "             -e  echo with above  (-we -pe -ae -xe)       ",
        "             -r  read clipboard and copy to stoudt        ",
        "             -c  clear clipboard (empty it)               ",
        "  no option:     if stdin  is redirected  -w supposed     ",
        "                 if stdout is redirected  -r supposed     ",
        "                 if both  are redirected -we supposed     ",
        "       note:     bordexpm is background Interface to WPS   ",
    };
    std::string text;
    for (const char *line : lines)
        text += std::string(line) + "\r\n";
    return text;
}

std::string ErrorLine(const std::string &program, const std::string &message)
{
    return program + ": " + message + "\r\n";
}

std::string Shown(const std::string &program, const std::vector<std::string> &args,
                  const std::vector<std::pair<std::string, std::string>> &env)
{
    std::vector<std::string> words;
    for (const auto &[name, value] : env)
        words.push_back(name + "=" + value);
    words.push_back(program);
    words.insert(words.end(), args.begin(), args.end());
    return testsupport::CommandLine(words);
}

ToolTest::ToolTest()
{
    // The path lies in the test's own temporary directory, and baseEnv is what carries it to the
    // children. A child started without baseEnv would not be tied to this desktop.
    desktop = dir.file("desktop");
    baseEnv = {{"BORDEX_DESKTOP", desktop}};
}

Result ToolTest::Bordex(const Invocation &how)
{
    testsupport::Run run;
    // An explicit program wins even when faults are given. Otherwise either faults or testBuild
    // selects the fault-injecting build.
    std::string program = !how.program.empty()                  ? how.program
                          : how.faults.empty() && !how.testBuild ? BordexPath()
                                                                 : FaultyBordexPath();
    run.argv.push_back(program);
    run.argv.insert(run.argv.end(), how.args.begin(), how.args.end());
    run.in = how.in;
    run.out = how.out;
    run.input = how.input;
    run.cwd = how.cwd;
    // Settings inherited from the caller's shell must not change results. OS2_FAULTS may be set
    // again below, so it reaches the child only if removals are applied before settings.
    run.unsetenv = {"POSIXLY_CORRECT", "COMSPEC", "OS2_FAULTS"};
    run.setenv = baseEnv;
    run.setenv.insert(run.setenv.end(), how.env.begin(), how.env.end());
    if (!how.faults.empty())
        run.setenv.emplace_back("OS2_FAULTS", how.faults);
    Result result = testsupport::RunProgram(run);
    // EXPECT and not ASSERT, because gtest's ASSERT macros need a function that returns void.
    EXPECT_FALSE(result.timedOut) << "bordex did not end";
    return result;
}

Result ToolTest::Bordex(std::initializer_list<std::string> args, const std::string &input)
{
    Invocation how;
    how.args = args;
    how.input = input;
    return Bordex(how);
}

Result ToolTest::Clipctl(std::vector<std::string> args, const std::string &input)
{
    testsupport::Run run;
    run.argv.push_back(ClipctlPath());
    run.argv.insert(run.argv.end(), args.begin(), args.end());
    run.input = input;
    run.unsetenv = {"OS2_FAULTS"};
    run.setenv = baseEnv;
    Result result = testsupport::RunProgram(run);
    EXPECT_FALSE(result.timedOut) << "clipctl did not end";
    return result;
}

Result ToolTest::GetClip(unsigned format)
{
    return Clipctl({"get", std::to_string(format)});
}

std::optional<std::string> ToolTest::ClipText()
{
    Result got = GetClip(1);
    // Status 1 is taken as no text, an ordinary answer; any other nonzero status fails the test.
    if (got.status == 1)
        return std::nullopt;
    EXPECT_EQ(got.status, 0) << got.err;
    // The first line is the information word and the rest is the text: "0x400\nabc" yields "abc".
    // With no newline, eol + 1 wraps to 0 and the whole output is returned, after the failure is
    // recorded.
    size_t eol = got.out.find('\n');
    EXPECT_NE(eol, std::string::npos);
    EXPECT_EQ(got.out.substr(0, eol), "0x400") << "information word of CF_TEXT";
    return got.out.substr(eol + 1);
}

std::optional<std::string> ToolTest::StoredText()
{
    // A store file is a 4096-byte header page followed by the object.
    const std::string path = desktop + "/clipboard/fmt-1";
    if (access(path.c_str(), F_OK) != 0)
        return std::nullopt;
    std::string file = testsupport::ReadFile(path);
    EXPECT_GE(file.size(), 4096u);
    // A 4100-byte file yields 4 bytes, a 4096-byte one an empty string. On a shorter file
    // substr(4096) would throw, hence the test.
    return file.size() >= 4096 ? file.substr(4096) : file;
}

void ToolTest::SetClip(const std::string &bytes, unsigned format, unsigned info)
{
    Result set = Clipctl({"set", std::to_string(format), std::to_string(info)}, bytes);
    // ASSERT leaves only this helper; the calling test runs on unless it checks HasFatalFailure().
    ASSERT_EQ(set.status, 0) << set.err;
}

void ToolTest::SetClipHandle(unsigned format, unsigned info, unsigned value)
{
    Result set = Clipctl({"handle", std::to_string(format), std::to_string(info),
                          std::to_string(value)});
    ASSERT_EQ(set.status, 0) << set.err;
}

namespace {

std::vector<std::string> ListDir(const std::string &path)
{
    std::vector<std::string> names;
    // A directory that cannot be opened gives the same empty list as an empty one.
    if (DIR *d = opendir(path.c_str())) {
        while (struct dirent *e = readdir(d)) {
            std::string name = e->d_name;
            if (name != "." && name != "..")
                names.push_back(name);
        }
        closedir(d);
    }
    return names;
}

// Processes of this user whose environment names our desktop.
std::vector<std::string> ProcessesOnDesktop(const std::string &desktop)
{
    std::vector<std::string> found;
    const std::string marker = "BORDEX_DESKTOP=" + desktop;
    for (const std::string &pid : ListDir("/proc")) {
        if (pid.find_first_not_of("0123456789") != std::string::npos)
            continue;
        // An environ that cannot be read, or whose process has just ended, gives an empty string,
        // so that process is passed over.
        std::ifstream env("/proc/" + pid + "/environ", std::ios::binary);
        std::stringstream all;
        all << env.rdbuf();
        std::string vars = all.str();
        size_t at = 0;
        while (at < vars.size()) {
            size_t end = vars.find('\0', at);
            if (end == std::string::npos)
                end = vars.size();
            // The whole entry must match, so a desktop whose path merely begins with ours is not
            // counted.
            if (vars.compare(at, end - at, marker) == 0) {
                std::ifstream comm("/proc/" + pid + "/comm");
                std::string name;
                std::getline(comm, name);
                found.push_back(pid + " " + name);
                break;
            }
            at = end + 1;
        }
    }
    return found;
}

}  // namespace

void ToolTest::ExpectNothingLeftBehind()
{
    // A helper killed with its parent may need a moment to be reaped.
    std::vector<std::string> left;
    // At most 50 scans 20 ms apart, about one second; left keeps the result of the last scan.
    for (int tries = 0; tries < 50; tries++) {
        left = ProcessesOnDesktop(desktop);
        if (left.empty())
            break;
        usleep(20000);
    }
    // The message is evaluated only on failure, so front() is never called on an empty vector.
    EXPECT_TRUE(left.empty()) << "still running: " << left.front();

    for (const std::string &name : ListDir(desktop + "/clipboard"))
        EXPECT_EQ(name.rfind("fmt-", 0), 0u) << "left in the store: " << name;
}

}  // namespace tooltest
