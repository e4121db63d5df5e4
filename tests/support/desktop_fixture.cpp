/*
 * Runs the built programs against a desktop that belongs to one test and checks what they leave
 * behind. MakeRun gives the fixture's programs a controlled environment; some are then run to
 * their end, others are kept in the list of started children until they are stopped or the test
 * ends. Clipboard servers are not in that list and are found by searching /proc for the test's
 * desktop path. The Expect checks also read the store file directly, so that a result does not
 * rest only on what bordex reports about itself.
 */
#include "desktop_fixture.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <dirent.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

namespace testsupport {

// A marker, compared by value in MakeRun: a variable paired with it is removed from the
// environment. An empty string is a different thing and sets the variable to empty.
const char kUnset[] = "<unset>";

std::string BordexPath() { return BORDEX_BIN; }
std::string BordexselPath() { return BORDEXSEL_BIN; }

namespace {

// The arguments of a process, from /proc/PID/cmdline.
std::vector<std::string> CommandLine(const std::string &pid)
{
    // Each argument in this file ends with a NUL, so empty arguments are kept. A process that has
    // gone, or a zombie, gives an empty list.
    std::ifstream in("/proc/" + pid + "/cmdline", std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    std::vector<std::string> args;
    std::string arg;
    for (char c : all.str()) {
        if (c == '\0') {
            args.push_back(arg);
            arg.clear();
        } else {
            arg += c;
        }
    }
    return args;
}

// The state letter of /proc/PID/stat ('Z' for a zombie); 0 when gone.
char ProcessState(const std::string &pid)
{
    std::ifstream stat("/proc/" + pid + "/stat");
    std::string line;
    if (!std::getline(stat, line))
        return 0;
    // The second field is the program's name in parentheses, and the name itself may hold blanks
    // and parentheses. The last ')' is therefore the one to look for: in "12 (a) b) S 1" the state
    // is two places behind it, S.
    size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() ? line[close + 2] : 0;
}

}  // namespace

DesktopTest::DesktopTest() : desktop(dir.file("desktop")) {}

void DesktopTest::TearDown()
{
    // The children go before the search, since one still running could start another server after
    // it.
    started.clear();    // each is killed and collected
    // Servers started through this test's writes, found by their desktop.
    for (pid_t pid : Servers())
        kill(pid, SIGKILL);
}

// ============================================================ running

testsupport::Run DesktopTest::MakeRun(std::vector<std::string> argv, const std::string &input,
                         const Env &env) const
{
    // The qualified name is needed: inside the class, Run alone means the member function.
    testsupport::Run run;
    // argv must not be empty. A bare name is looked up in the test's own PATH, and one that is not
    // found becomes an empty string.
    argv[0] = ProgramPath(argv[0]);
    run.argv = std::move(argv);
    run.input = input;
    // The starting point hides the real session, so that a test does not reach the clipboard,
    // terminal or multiplexer of whoever runs it. The fixture's DesktopEnv and then the caller's
    // env are appended, in that order.
    Env all = {{"BORDEX_DESKTOP", desktop}, {"BORDEX_X11", kUnset},
               {"BORDEX_WAYLAND", kUnset},  {"DISPLAY", kUnset},
               {"WAYLAND_DISPLAY", kUnset}, {"OS2API_CLIPBOARD", kUnset},
               {"POSIXLY_CORRECT", kUnset}, {"OS2_FAULTS", kUnset},
               {"BORDEX_TERMINAL", kUnset}, {"BORDEX_TERMINAL_MAX", kUnset},
               {"SSH_CONNECTION", kUnset}, {"SSH_TTY", kUnset},
               {"TMUX", kUnset},           {"STY", kUnset}};
    Env side = DesktopEnv();
    all.insert(all.end(), side.begin(), side.end());
    all.insert(all.end(), env.begin(), env.end());
    for (const auto &[name, value] : all) {
        // Each entry first erases its name from both lists, so the last one wins. DISPLAY starts
        // as unset; a later {"DISPLAY", ":5"} takes it out of unsetenv and puts it in setenv, and
        // it never stands in both.
        std::erase(run.unsetenv, name);
        std::erase_if(run.setenv, [&](const auto &e) { return e.first == name; });
        if (value == kUnset)
            run.unsetenv.push_back(name);
        else
            run.setenv.emplace_back(name, value);
    }
    return run;
}

Result DesktopTest::Run(std::vector<std::string> argv, const std::string &input,
                        const Env &env, double timeoutSeconds)
{
    testsupport::Run run = MakeRun(std::move(argv), input, env);
    run.timeoutSeconds = timeoutSeconds;
    return RunProgram(run);
}

Result DesktopTest::Bordex(std::vector<std::string> args, const std::string &input,
                           const Env &env, double timeoutSeconds)
{
    args.insert(args.begin(), BordexPath());
    Result result = Run(args, input, env, timeoutSeconds);
    // Reported here and not in Run, so a test for which a timeout is an acceptable result can call
    // Run directly.
    EXPECT_FALSE(result.timedOut) << "bordex did not end";
    return result;
}

::testing::AssertionResult DesktopTest::Write(const std::string &text, const Env &env)
{
    Result write = Bordex({"-w"}, text, env);
    if (write.status == 0)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "bordex -w ended with " << write.status << ": " << write.err;
}

// Returns without waiting for the program to end. The child stays in the started list, and the
// caller gets only its pid, which Stop and Says use to find it again.
Background DesktopTest::Start(std::vector<std::string> argv, const std::string &input,
                              const Env &env)
{
    testsupport::Run run = MakeRun(std::move(argv), input, env);
    run.in = Handle::File;
    run.out = Handle::DevNull;
    run.err = Handle::DevNull;
    started.emplace_back(run);
    return {started.back().Pid()};
}

// Unlike Start, this leaves standard output as MakeRun set it, for Says to read line by line.
// Errors go to the test's own stderr.
Background DesktopTest::StartTalking(std::vector<std::string> argv, const Env &env)
{
    testsupport::Run run = MakeRun(std::move(argv), "", env);
    run.in = Handle::DevNull;
    run.err = Handle::Inherit;
    started.emplace_back(run);
    return {started.back().Pid()};
}

std::string DesktopTest::Says(const Background &process, double seconds)
{
    for (Child &child : started)
        if (child.Pid() == process.pid)
            return child.ReadLine(seconds);
    // Text rather than a failure, so that the caller's comparison fails and shows the reason.
    return "<no such process>";
}

void DesktopTest::Stop(Background &process)
{
    // Destroying the child kills it, stopped or not, and collects it.
    std::erase_if(started, [&](const Child &child) { return child.Pid() == process.pid; });
    // No child has this pid, so a later Says gets its "no such process" text and IsRunning answers
    // false.
    process.pid = -1;
}

// ============================================================ processes

std::vector<pid_t> DesktopTest::Servers(const std::string &desktopPath)
{
    std::vector<pid_t> found;
    DIR *proc = opendir("/proc");
    if (proc == nullptr)
        return found;
    while (struct dirent *entry = readdir(proc)) {
        std::string pid = entry->d_name;
        // Only the directories whose names are all digits are processes.
        if (pid.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::vector<std::string> args = CommandLine(pid);
        // A server is known by its command line: six arguments, the last being the desktop path,
        // and bordexsel in the program's name. A change to how the server is started must be
        // followed here, or TearDown leaves servers running and the checks that none was started
        // pass unnoticed.
        if (ProcessState(pid) != 'Z' && args.size() == 6 && args[5] == desktopPath &&
            args[0].find("bordexsel") != std::string::npos)
            found.push_back(std::stoi(pid));
    }
    closedir(proc);
    return found;
}

bool DesktopTest::WaitFor(const std::function<bool()> &cond, double seconds)
{
    auto end = std::chrono::steady_clock::now() +
               std::chrono::milliseconds(static_cast<long>(seconds * 1000));
    for (;;) {
        // Tested before the clock, so the condition is tried at least once even with 0 seconds.
        // Its own running time is not limited, so it must not block.
        if (cond())
            return true;
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

bool DesktopTest::IsRunning(pid_t pid)
{
    char state = ProcessState(std::to_string(pid));
    // A zombie has ended and only waits to be collected. A stopped process counts as running.
    return state != 0 && state != 'Z';
}

double DesktopTest::Seconds(const std::function<void()> &call)
{
    auto start = std::chrono::steady_clock::now();
    call();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

Env DesktopTest::ApplicationEnv()
{
    const std::string home = ApplicationHome();
    // The empty entry comes first because mkdir makes one level only, and the home must exist
    // before its subdirectories. Results are ignored, since on a second call the directories are
    // already there.
    for (const char *sub : {"", "/config", "/data", "/cache", "/state", "/runtime"})
        mkdir((home + sub).c_str(), 0700);
    // The bus address names a socket that this function does not create, and the memory backend
    // keeps settings off the disk, so applications stay away from the user's session and
    // configuration.
    return {{"HOME", home},
            {"XDG_CONFIG_HOME", home + "/config"},
            {"XDG_DATA_HOME", home + "/data"},
            {"XDG_CACHE_HOME", home + "/cache"},
            {"XDG_STATE_HOME", home + "/state"},
            {"XDG_RUNTIME_DIR", home + "/runtime"},
            {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + home + "/no-bus"},
            {"GSETTINGS_BACKEND", "memory"},
            {"NO_AT_BRIDGE", "1"}};
}

// Finds a Python that can run the probe, usually an import of the modules a test needs. Being
// executable is not enough: the probe must exit with 0. The system's interpreter is tried before
// the one in PATH, and an empty result means that neither will do.
std::string DesktopTest::PythonWith(const std::string &probe)
{
    for (const std::string &candidate : {std::string("/usr/bin/python3"), ProgramPath("python3")}) {
        if (!candidate.empty() && access(candidate.c_str(), X_OK) == 0 &&
            Run({candidate, "-c", probe}, "", ApplicationEnv()).status == 0)
            return candidate;
    }
    return "";
}

bool DesktopTest::Required(const char *pszVariable)
{
    const char *value = std::getenv(pszVariable);
    return value != nullptr && std::string(value) == "1";
}

std::string DesktopTest::ProgramPath(const std::string &name)
{
    // A name with a slash is returned as it is, without a check that it exists.
    if (name.find('/') != std::string::npos)
        return name;
    const char *path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "");
    std::string dir;
    // Empty PATH entries, which a shell takes as the current directory, are skipped.
    while (std::getline(dirs, dir, ':'))
        if (!dir.empty() && access((dir + "/" + name).c_str(), X_OK) == 0)
            return dir + "/" + name;
    return "";
}

bool DesktopTest::StoredText(std::string *pText) const
{
    // A store file is a 4096-byte header page followed by the object.
    const std::string path = desktop + "/clipboard/fmt-1";
    // A missing file returns false and leaves *pText alone, while a store holding an empty text
    // returns true. Callers use the difference to tell cleared from empty.
    if (access(path.c_str(), F_OK) != 0)
        return false;
    std::string file = ReadFile(path);
    // The text ends at its first NUL, or at the end of the object if it has none. A 4100-byte file
    // whose object is "abc" and a NUL gives "abc"; a file shorter than the header gives an empty
    // text.
    std::string object = file.size() >= 4096 ? file.substr(4096) : "";
    *pText = object.substr(0, object.find('\0'));
    return true;
}

bool StartXvfb(std::optional<Child> *pXvfb, std::string *pDisplay,
               const std::vector<std::string> &extra)
{
    testsupport::Run run;
    // With -displayfd the server picks a free display number itself and writes it to the given
    // descriptor, here its standard output. Tests running side by side therefore need not agree on
    // numbers.
    run.argv = {DesktopTest::ProgramPath("Xvfb"), "-displayfd", "1", "-nolisten", "tcp",
                "-screen", "0", "640x480x24"};
    run.argv.insert(run.argv.end(), extra.begin(), extra.end());
    run.in = Handle::DevNull;
    run.err = Handle::DevNull;
    pXvfb->emplace(run);
    // The number arrives once the server has its display, so this also waits for it to be ready,
    // up to 20 seconds. Anything but digits counts as failure: the child is dropped and *pDisplay
    // stays as it was. A reply of "7" becomes ":7".
    std::string number = (*pXvfb)->ReadLine(20);
    if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) {
        pXvfb->reset();
        return false;
    }
    *pDisplay = ":" + number;
    return true;
}

// Writes, reads and clears with env, and expects the store file alone to have served all three
// without a server. The name doubles as the text written, so a mismatch shows which case it came
// from.
void DesktopTest::ExpectPrivateStore(const std::string &name, const Env &env)
{
    Result write = Bordex({"-w"}, name, env, 30);
    EXPECT_EQ(write.status, 0) << name << ": " << write.err;
    std::string stored;
    EXPECT_TRUE(StoredText(&stored)) << name;
    EXPECT_EQ(stored, name);
    Result read = Bordex({"-r"}, "", env, 30);
    EXPECT_EQ(read.status, 0) << name << ": " << read.err;
    EXPECT_EQ(read.out, name);
    EXPECT_TRUE(Servers().empty()) << name << ": a server was started";
    Result clear = Bordex({"-c"}, "", env, 30);
    EXPECT_EQ(clear.status, 0) << name << ": " << clear.err;
    EXPECT_FALSE(StoredText(&stored)) << name;
    EXPECT_TRUE(Servers().empty()) << name << ": a server was started to empty it";
}

void DesktopTest::ExpectNamedDesktopFails(const std::string &name, const Env &env,
                                          const std::string &why, double seconds)
{
    const Env storeOnly = {{"BORDEX_X11", "off"}, {"BORDEX_WAYLAND", "off"}};
    const std::string before = "in the store before " + name;
    // The store is filled first with both desktops switched off, so that there is something the
    // failing calls could damage. Without it the rest proves nothing, hence the ASSERT, which
    // leaves this function.
    ASSERT_EQ(Bordex({"-w"}, before, storeOnly).status, 0) << name;
    const struct {
        std::vector<std::string> args;
        std::string input, message;
    } cases[] = {
        {{"-w"}, "written with " + name, "error on WinSetClipbrdData"},
        {{"-r"}, "", "error 21 on WinQueryClipbrdFmtInfo"},
        {{"-a"}, "appended", "error 21 on WinQueryClipbrdFmtInfo"},
        {{"-c"}, "", "error on WinClearClipbrd"},
    };
    for (const auto &c : cases) {
        Result result;
        double took = Seconds([&] { result = Bordex(c.args, c.input, env, 30); });
        // Ends after the reason, with the parenthesis still open: only the start of the message is
        // compared, and details may follow.
        const std::string line = BordexPath() + ": " + c.message + " (" + why;
        EXPECT_EQ(result.status, 8) << name << " " << c.args[0] << ": " << result.err;
        EXPECT_EQ(result.out, "") << name << " " << c.args[0];
        EXPECT_EQ(result.err.substr(0, line.size()), line) << name << " " << c.args[0];
        // The first newline must also be the last byte, so the message is exactly one line.
        EXPECT_EQ(result.err.find('\n'), result.err.size() - 1)
            << name << " " << c.args[0] << ": not one line: " << result.err;
        // The run itself is allowed 30 seconds, so a slow failure is measured against the caller's
        // bound and not cut off by the timeout.
        EXPECT_LT(took, seconds) << name << " " << c.args[0];
    }
    std::string stored;
    EXPECT_TRUE(StoredText(&stored)) << name;
    // Failing is not enough: neither the write, the append nor the clear may have fallen back to
    // the private store and changed it.
    EXPECT_EQ(stored, before) << name;
    EXPECT_TRUE(Servers().empty()) << name << ": a server was started";
}

::testing::AssertionResult DesktopTest::WriteFromClosingTerminal(const std::string &text)
{
    // The session's environment is this test's, as for any program it runs.
    testsupport::Run run = MakeRun({"/bin/sh"}, "", {});
    int master = -1;
    pid_t session = forkpty(&master, nullptr, nullptr, nullptr);
    if (session < 0)
        return ::testing::AssertionFailure() << "no terminal: " << strerror(errno);
    if (session == 0) {
        // This child does not go through RunProgram, so the prepared environment is applied by
        // hand before the exec.
        for (const std::string &name : run.unsetenv)
            unsetenv(name.c_str());
        for (const auto &[name, value] : run.setenv)
            setenv(name.c_str(), value.c_str(), 1);
        // The text stands in single quotes and must not contain one. "written" is printed only if
        // bordex succeeded, and the sleep keeps the session alive so that closing the terminal is
        // what ends it.
        execl("/bin/sh", "sh", "-c",
              ("printf '%s' '" + text + "' | '" + BordexPath() + "' -w && echo written; sleep 60")
                  .c_str(),
              static_cast<char *>(nullptr));
        // Leaves at once if the exec failed, so the forked copy does not go on to run the test's
        // own cleanup.
        _exit(127);
    }
    std::string shown;
    bool written = WaitFor([&] {
        struct pollfd pfd = {master, POLLIN, 0};
        char buf[256];
        // A poll without waiting keeps read from blocking, which would hold WaitFor past its
        // deadline. The output is collected because the word may arrive in pieces.
        if (poll(&pfd, 1, 0) > 0) {
            ssize_t n = read(master, buf, sizeof buf);
            if (n > 0)
                shown.append(buf, static_cast<size_t>(n));
        }
        return shown.find("written") != std::string::npos;
    }, 20);
    close(master);   // the terminal goes away: SIGHUP to its session
    int status = 0;
    bool ended = WaitFor([&] { return waitpid(session, &status, WNOHANG) == session; }, 10);
    if (!ended) {
        // A shell that survived is killed and collected before any result is returned, so neither
        // outcome leaves a process behind.
        kill(session, SIGKILL);
        waitpid(session, &status, 0);
    }
    if (!written)
        return ::testing::AssertionFailure() << "the terminal showed: " << Printable(shown);
    if (!ended)
        return ::testing::AssertionFailure() << "the terminal's shell outlived its terminal";
    return ::testing::AssertionSuccess();
}

std::string LargeText(size_t n)
{
    std::string text;
    text.reserve(n);
    unsigned value = 1;
    while (text.size() < n) {
        // Each line is 98 bytes and CR LF, 100 in all. The pair may pass n by one byte, which the
        // final resize cuts: for n = 99 the text grows from 98 to 100 and is trimmed to 99.
        if (text.size() % 100 == 98) {
            text += "\r\n";
            continue;
        }
        text += static_cast<char>(value);
        // 254 is followed by 255, and 255 % 255 + 1 goes back to 1. The same n gives the same text
        // each time.
        value = value % 255 + 1;   // every byte but NUL
    }
    text.resize(n);
    return text;
}

}  // namespace testsupport
