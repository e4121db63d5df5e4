// Child-process runner for end-to-end tests; see process.h.
#include "process.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <dirent.h>
#include <ftw.h>

namespace testsupport {
namespace {

[[noreturn]] void Fail(const std::string &what)
{
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

void SetNonBlocking(int fd)
{
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
        Fail("fcntl");
}

// Reads what is there now; false at end of file (or EIO from a pty
// master whose slave is gone).
bool Drain(int fd, std::string &into)
{
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) {
            into.append(buf, static_cast<size_t>(n));
            continue;
        }
        if (n == 0)
            return false;
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN)
            return true;
        return false;  // EIO on a pty master: the other side is closed
    }
}

std::string TempBase()
{
    const char *tmp = std::getenv("TMPDIR");
    return (tmp && *tmp) ? tmp : "/tmp";
}

}  // namespace

TempDir::TempDir()
{
    std::string templ = TempBase() + "/bordex-test-XXXXXX";
    if (!mkdtemp(templ.data()))
        Fail("mkdtemp");
    path_ = templ;
}

TempDir::~TempDir()
{
    nftw(path_.c_str(),
         [](const char *p, const struct stat *, int, struct FTW *) {
             remove(p);
             return 0;
         },
         16, FTW_DEPTH | FTW_PHYS);
}

void WriteFile(const std::string &path, const std::string &data)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        Fail("open " + path);
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            Fail("write " + path);
        done += static_cast<size_t>(n);
    }
    close(fd);
}

std::string ReadFile(const std::string &path)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        Fail("open " + path);
    std::string data;
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            Fail("read " + path);
        if (n == 0)
            break;
        data.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return data;
}

std::string Printable(const std::string &bytes)
{
    std::string shown;
    auto add = [&](unsigned char c) {
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            shown += static_cast<char>(c);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            shown += hex;
        }
    };
    if (bytes.size() <= 400) {
        for (unsigned char c : bytes)
            add(c);
    } else {
        for (size_t i = 0; i < 200; i++)
            add(static_cast<unsigned char>(bytes[i]));
        shown += "...(" + std::to_string(bytes.size()) + " bytes)...";
        for (size_t i = bytes.size() - 200; i < bytes.size(); i++)
            add(static_cast<unsigned char>(bytes[i]));
    }
    return shown;
}

Result RunProgram(const Run &run)
{
    // The test process itself must survive a child that stops reading.
    static const bool sigpipeIgnored = [] {
        std::signal(SIGPIPE, SIG_IGN);
        return true;
    }();
    (void) sigpipeIgnored;

    TempDir files;
    int inPipe[2] = {-1, -1}, outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1};
    int ptyMaster = -1, ptySlave = -1;
    const std::string inFile = files.file("stdin"), outFile = files.file("stdout");

    if (run.in == Handle::Pipe && pipe2(inPipe, O_CLOEXEC) < 0)
        Fail("pipe");
    if (run.out == Handle::Pipe && pipe2(outPipe, O_CLOEXEC) < 0)
        Fail("pipe");
    if (pipe2(errPipe, O_CLOEXEC) < 0)
        Fail("pipe");
    auto isPty = [](Handle kind) { return kind == Handle::Pty || kind == Handle::CookedPty; };
    if (isPty(run.in) || isPty(run.out)) {
        if (openpty(&ptyMaster, &ptySlave, nullptr, nullptr, nullptr) < 0)
            Fail("openpty");
        if (run.in == Handle::Pty || run.out == Handle::Pty) {
            struct termios tio;
            tcgetattr(ptySlave, &tio);
            cfmakeraw(&tio);
            tcsetattr(ptySlave, TCSANOW, &tio);
        }
        fcntl(ptyMaster, F_SETFD, FD_CLOEXEC);
        fcntl(ptySlave, F_SETFD, FD_CLOEXEC);
    }
    if (run.in == Handle::File)
        WriteFile(inFile, run.input);

    pid_t pid = fork();
    if (pid < 0)
        Fail("fork");
    if (pid == 0) {
        setpgid(0, 0);
        std::signal(SIGPIPE, SIG_DFL);
        auto place = [&](Handle kind, int target, int pipeEnd,
                         const std::string &file, int flags) {
            int fd = -1;
            switch (kind) {
            case Handle::Pipe:    fd = pipeEnd; break;
            case Handle::File:    fd = open(file.c_str(), flags, 0600); break;
            case Handle::DevNull: fd = open("/dev/null", O_RDWR); break;
            case Handle::Pty:
            case Handle::CookedPty: fd = ptySlave; break;
            case Handle::Closed:  close(target); return;
            }
            if (fd < 0 || dup2(fd, target) < 0)
                _exit(126);
        };
        place(run.in, 0, inPipe[0], inFile, O_RDONLY);
        place(run.out, 1, outPipe[1], outFile, O_WRONLY | O_CREAT | O_TRUNC);
        if (dup2(errPipe[1], 2) < 0)
            _exit(126);
        for (const auto &name : run.unsetenv)
            ::unsetenv(name.c_str());
        for (const auto &[name, value] : run.setenv)
            ::setenv(name.c_str(), value.c_str(), 1);
        if (!run.cwd.empty() && chdir(run.cwd.c_str()) < 0)
            _exit(126);
        std::vector<char *> argv;
        for (const auto &arg : run.argv)
            argv.push_back(const_cast<char *>(arg.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }

    // Parent: keep only our ends.
    auto closeFd = [](int &fd) {
        if (fd >= 0)
            close(fd);
        fd = -1;
    };
    closeFd(inPipe[0]);
    closeFd(outPipe[1]);
    closeFd(errPipe[1]);
    closeFd(ptySlave);

    Result result;
    int inFd = run.in == Handle::Pipe ? inPipe[1] : isPty(run.in) ? ptyMaster : -1;
    int outFd = run.out == Handle::Pipe ? outPipe[0] : isPty(run.out) ? ptyMaster : -1;
    int errFd = errPipe[0];
    for (int fd : {inFd, outFd, errFd})
        if (fd >= 0)
            SetNonBlocking(fd);

    size_t written = 0;
    bool outOpen = outFd >= 0, errOpen = true, exited = false;
    int wstatus = 0;
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::milliseconds(static_cast<long>(run.timeoutSeconds * 1000));
    if (inFd >= 0 && run.input.empty() && run.in == Handle::Pipe)
        closeFd(inPipe[1]), inFd = -1;

    while (!exited || outOpen || errOpen) {
        struct pollfd fds[3];
        int nfds = 0;
        bool wantIn = inFd >= 0 && written < run.input.size() && !exited;
        if (wantIn)
            fds[nfds++] = {inFd, POLLOUT, 0};
        if (outOpen)
            fds[nfds++] = {outFd, POLLIN, 0};
        if (errOpen)
            fds[nfds++] = {errFd, POLLIN, 0};
        poll(fds, nfds, exited ? 20 : 10);

        if (wantIn) {
            ssize_t n = write(inFd, run.input.data() + written, run.input.size() - written);
            if (n > 0)
                written += static_cast<size_t>(n);
            else if (n < 0 && errno != EAGAIN && errno != EINTR)
                written = run.input.size();  // the child closed its input
            if (written == run.input.size() && run.in == Handle::Pipe)
                closeFd(inPipe[1]), inFd = -1;
        }
        if (outOpen && !Drain(outFd, result.out))
            outOpen = false;
        if (errOpen && !Drain(errFd, result.err))
            errOpen = false;

        if (!exited) {
            pid_t done = waitpid(pid, &wstatus, WNOHANG);
            if (done == pid) {
                exited = true;
                // A pty master never reports end of file while we hold it;
                // what the child wrote is there now.
                if (isPty(run.out)) {
                    Drain(outFd, result.out);
                    outOpen = false;
                }
                deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            }
        }
        if (std::chrono::steady_clock::now() > deadline) {
            kill(-pid, SIGKILL);
            if (!exited) {
                waitpid(pid, &wstatus, 0);
                exited = true;
            }
            result.timedOut = true;
            break;
        }
    }
    closeFd(inPipe[1]);
    closeFd(outPipe[0]);
    closeFd(errPipe[0]);
    closeFd(ptyMaster);

    if (WIFEXITED(wstatus)) {
        result.status = WEXITSTATUS(wstatus);
    } else if (WIFSIGNALED(wstatus)) {
        result.signal = WTERMSIG(wstatus);
    }
    if (run.out == Handle::File)
        result.out = ReadFile(outFile);
    return result;
}

}  // namespace testsupport
