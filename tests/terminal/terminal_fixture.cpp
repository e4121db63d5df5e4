#include "terminal_fixture.h"

#include <cerrno>
#include <chrono>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "term_osc52.h"

namespace termtest {

std::string Base64(const std::string &bytes)
{
    std::string str;
    term::AppendBase64(&str, bytes.data(), bytes.size());
    return str;
}

std::string SetSequence(const std::string &text)
{
    return "\x1b]52;c;" + Base64(text) + "\x07";
}

std::string RecordStatus(const std::string &path)
{
    return "echo $? > '" + path + ".new'; mv '" + path + ".new' '" + path + "'";
}

bool SameMode(const termios &a, const termios &b)
{
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

void TerminalTest::Need(const std::vector<std::string> &programs)
{
    for (const std::string &program : programs) {
        if (!ProgramPath(program).empty())
            continue;
        if (Required("BORDEX_REQUIRE_TERMINAL"))
            FAIL() << program << " is missing (BORDEX_REQUIRE_TERMINAL=1)";
        GTEST_SKIP() << program << " is missing";
    }
}

TerminalRun TerminalTest::InTerminal(const std::vector<std::string> &args,
                                     const std::string &input, const Env &env,
                                     const Terminal &terminal, double timeoutSeconds)
{
    std::vector<std::string> argv = {testsupport::BordexPath()};
    argv.insert(argv.end(), args.begin(), args.end());
    testsupport::Run run = MakeRun(argv, input, env);
    const std::string in = dir.file("tty-in"), out = dir.file("tty-out"),
                      err = dir.file("tty-err");
    testsupport::WriteFile(in, input);

    TerminalRun r;
    int master = -1, slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
        ADD_FAILURE() << "openpty: " << strerror(errno);
        return r;
    }
    if (terminal.background) {
        termios mode;
        tcgetattr(slave, &mode);
        mode.c_lflag |= TOSTOP;
        tcsetattr(slave, TCSANOW, &mode);
    }
    tcgetattr(slave, &r.before);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        setsid();
        ioctl(slave, TIOCSCTTY, 0);
        close(master);
        int fdIn = open(in.c_str(), O_RDONLY);
        int fdOut = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int fdErr = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fdIn, 0);
        dup2(fdOut, 1);
        dup2(fdErr, 2);
        if (slave > 2)
            close(slave);
        for (const std::string &name : run.unsetenv)
            unsetenv(name.c_str());
        for (const auto &[name, value] : run.setenv)
            setenv(name.c_str(), value.c_str(), 1);
        std::vector<char *> v;
        for (std::string &s : run.argv)
            v.push_back(s.data());
        v.push_back(nullptr);
        if (terminal.background) {
            // The session leader's group stays the foreground; bordex gets
            // a group of its own, and the leader ends with its status.
            pid_t job = fork();
            if (job == 0) {
                setpgid(0, 0);
                execv(v[0], v.data());
                _exit(127);
            }
            int jobStatus = 0;
            while (waitpid(job, &jobStatus, 0) < 0 && errno == EINTR) {
            }
            _exit(WIFEXITED(jobStatus) ? WEXITSTATUS(jobStatus) : 128 + WTERMSIG(jobStatus));
        }
        execv(v[0], v.data());
        _exit(127);
    }
    fcntl(master, F_SETFL, O_NONBLOCK);
    if (write(master, terminal.typedAhead.data(), terminal.typedAhead.size()) !=
        (ssize_t) terminal.typedAhead.size())
        ADD_FAILURE() << "the keys were not typed ahead whole";
    bool answered = false, queried = false, ended = false;
    size_t typedLater = 0;
    auto lastTyped = start;
    int status = 0;
    auto elapsed = [&] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    // The terminal types the rest of its answer whether or not bordex is
    // still there to read it.
    while ((!ended || (answered && typedLater < terminal.later.size())) &&
           elapsed() < timeoutSeconds) {
        pollfd pfd = {master, POLLIN, 0};
        if (terminal.reads && poll(&pfd, 1, 20) > 0) {
            char buf[65536];
            ssize_t n = read(master, buf, sizeof buf);
            if (n > 0)
                r.shown.append(buf, static_cast<size_t>(n));
        } else if (!terminal.reads) {
            usleep(20000);
        }
        if (!queried && r.shown.find("\x1b]52;c;?") != std::string::npos) {
            queried = true;
            if (terminal.onQuery)
                terminal.onQuery(pid);
        }
        if (!answered && terminal.answer) {
            std::string typed = terminal.answer(r.shown);
            if (!typed.empty()) {
                answered = true;
                lastTyped = std::chrono::steady_clock::now();
                if (write(master, typed.data(), typed.size()) != (ssize_t) typed.size())
                    ADD_FAILURE() << "the answer was not typed whole";
            }
        } else if (answered && typedLater < terminal.later.size() &&
                   std::chrono::steady_clock::now() - lastTyped >
                       std::chrono::milliseconds(100)) {
            const std::string &typed = terminal.later[typedLater++];
            lastTyped = std::chrono::steady_clock::now();
            if (write(master, typed.data(), typed.size()) != (ssize_t) typed.size())
                ADD_FAILURE() << "a piece of the answer was not typed whole";
        }
        if (!ended && waitpid(pid, &status, WNOHANG) == pid) {
            ended = true;
            r.seconds = elapsed();
        }
    }
    if (!ended) {
        r.seconds = elapsed();
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        r.result.timedOut = true;
        ADD_FAILURE() << "bordex did not end within " << timeoutSeconds << " s";
    }
    // What is left on the terminal (an echo of what was typed last).
    if (!terminal.later.empty())
        usleep(100000);
    for (;;) {
        char buf[65536];
        ssize_t n = terminal.reads ? read(master, buf, sizeof buf) : -1;
        if (n <= 0)
            break;
        r.shown.append(buf, static_cast<size_t>(n));
    }
    // The reader bordex started may end a moment after it.
    WaitFor([&] {
        tcgetattr(slave, &r.after);
        return SameMode(r.before, r.after);
    }, 3);
    close(master);
    close(slave);
    r.result.waitStatus = status;
    r.result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    r.result.out = testsupport::ReadFile(out);
    r.result.err = testsupport::ReadFile(err);
    return r;
}

}  // namespace termtest
