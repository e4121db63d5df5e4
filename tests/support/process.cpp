// The tests' harness for child processes and scratch files; see process.h.
#include "process.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string_view>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

// Starts child processes for tests with their standard handles set up from a Run, exchanges data
// with them and collects how they ended. The Child constructor prepares descriptors, scratch files
// and environment, then forks; the parent keeps non-blocking ends that Write, ReadLine and ReadAll
// use while the program runs. Wait hands over to Pump, which feeds input, gathers output and reaps
// in one loop, stores everything in result_ and then calls Release. Release is the shared end of a
// Child, reached from Wait, the destructor, move assignment and a failed constructor alike. Around
// this stand scratch files and folders, Feed as a readable descriptor with given bytes, and
// helpers that make bytes readable in failure messages.
extern char **environ;

namespace testsupport {
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// Reports errno as it stands at the call, so a caller that cleans up first has to save and restore
// it, as WriteFile and ReadFile do around close.
[[noreturn]] void Fail(const std::string &what)
{
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

// The test process itself must survive a child or reader that stops
// reading: writes to it fail with EPIPE instead.
void IgnoreSigpipe()
{
    // A static initialiser runs once even when several threads start programs at the same time;
    // the setting holds for the whole process.
    static const bool ignored = [] {
        std::signal(SIGPIPE, SIG_IGN);
        return true;
    }();
    (void) ignored;
}

// Both kinds share the same pty code; they differ only in that the constructor switches the
// terminal to raw mode for Pty.
bool IsPty(Handle kind)
{
    return kind == Handle::Pty || kind == Handle::CookedPty;
}

// Fractions below a millisecond are cut off: 0.0105 seconds gives 10 ms. The steady clock keeps a
// change of the system time from moving a deadline.
Clock::time_point Deadline(double seconds)
{
    return Clock::now() + std::chrono::milliseconds(static_cast<long>(seconds * 1000));
}

// Never negative, because poll takes a negative timeout as "wait for ever"; a deadline that has
// passed gives 0, which only checks.
int MillisecondsLeft(Clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Takes the descriptor by reference and leaves -1 behind, so that closing it again does nothing
// instead of hitting a reused number.
void CloseFd(int &fd)
{
    if (fd >= 0)
        close(fd);
    fd = -1;
}

void SetNonBlocking(int fd)
{
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
        Fail("fcntl");
}

// Close-on-exec keeps the file out of programs that other threads start meanwhile. The mode 0600
// counts only when flags create the file.
int OpenFile(const std::string &path, int flags)
{
    int fd = open(path.c_str(), flags | O_CLOEXEC, 0600);
    if (fd < 0)
        Fail("open " + path);
    return fd;
}

// Reads what is there now; false at end of file (or EIO from a pty master
// whose slave is gone).
bool Drain(int fd, std::string &into)
{
    char buf[65536];
    // Ends only at end of file or an error, EAGAIN included, so the descriptor must be
    // non-blocking; on a blocking one this would hang while the writer is quiet.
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
        // EAGAIN means the descriptor is empty for now but still open; any other error counts as
        // the end.
        return errno == EAGAIN;
    }
}

// Removes a tree without following links; directories a test left closed
// to their owner are opened first, so that everything in them goes too.
// Never throws: it runs in destructors.
void RemoveTree(const fs::path &path)
{
    std::error_code ec;
    // symlink_status looks at the link itself, so a link to a directory is removed below as an
    // entry and what it points to stays.
    if (fs::is_directory(fs::symlink_status(path, ec))) {
        fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ec);
        // The names are collected before anything is removed, as changing a directory during its
        // iteration may or may not show in the iterator.
        std::vector<fs::path> entries;
        for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec))
            entries.push_back(it->path());
        for (const fs::path &entry : entries)
            RemoveTree(entry);
    }
    fs::remove(path, ec);
}

std::string MakeTempDir()
{
    // mkdtemp writes the chosen name over the X's in place, hence the writable buffer; the folder
    // is open to its owner only.
    std::string templ = (fs::temp_directory_path() / "bordex-test-XXXXXX").string();
    if (!mkdtemp(templ.data()))
        Fail("mkdtemp");
    return templ;
}

// The child's environment: the test's own, less what is unset, with what
// is set (a later setting of a name wins).
std::vector<std::string> Environment(const Run &run)
{
    std::vector<std::string> env;
    // An entry without '=' counts as a name as a whole, since find then returns npos.
    auto nameOf = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
    auto put = [&](const std::string &name, const std::string &value) {
        for (std::string &entry : env)
            if (nameOf(entry) == name) {
                entry = name + "=" + value;
                return;
            }
        env.push_back(name + "=" + value);
    };
    // Inherited entries go in first and setenv is applied afterwards, so a name in both unsetenv
    // and setenv ends up set. Setting A=1 and then A=2 leaves the single entry A=2.
    for (char **entry = environ; *entry != nullptr; entry++) {
        bool unset = false;
        for (const std::string &name : run.unsetenv)
            unset = unset || nameOf(*entry) == name;
        if (!unset)
            env.emplace_back(*entry);
    }
    for (const auto &[name, value] : run.setenv)
        put(name, value);
    return env;
}

// The pointers lead into the given strings, which must neither change nor go away while they are
// in use. The null at the end is what execve needs to find the end of the list.
std::vector<char *> Pointers(std::vector<std::string> &strings)
{
    std::vector<char *> pointers;
    for (std::string &s : strings)
        pointers.push_back(s.data());
    pointers.push_back(nullptr);
    return pointers;
}

}  // namespace

// ------------------------------------------------------------- Handle

std::ostream &operator<<(std::ostream &os, Handle handle)
{
    switch (handle) {
    case Handle::Pipe:              return os << "pipe";
    case Handle::File:              return os << "file";
    case Handle::DevNull:           return os << "/dev/null";
    case Handle::Pty:               return os << "terminal";
    case Handle::CookedPty:         return os << "cooked terminal";
    case Handle::Closed:            return os << "closed";
    case Handle::PipeWithoutReader: return os << "pipe without reader";
    case Handle::SameAsOutput:      return os << "standard output";
    case Handle::Inherit:           return os << "the test's own";
    }
    // Reached only by a value that is none of the enumerators.
    return os << "handle " << static_cast<int>(handle);
}

// -------------------------------------------------------------- Child

Child::Child(const Run &run) : in_(run.in), out_(run.out)
{
    IgnoreSigpipe();
    if (run.argv.empty())
        throw std::invalid_argument("Run without a program");

    // Everything the child needs is made here, before the fork: the child
    // then calls only async-signal-safe functions, so that tests may start
    // programs from several threads at once.
    std::vector<std::string> argv = run.argv, env = Environment(run);
    std::vector<char *> argvPointers = Pointers(argv), envPointers = Pointers(env);

    // Descriptors the child takes as its standard handles, -1 where it
    // keeps or closes its own.
    int childIn = -1, childOut = -1, childErr = -1, ptySlave = -1;
    // Close-on-exec matters for the pipes too: a program started by another thread that kept a
    // writing end would hold back this pipe's end of file.
    auto pipeEnds = [](int ends[2]) {
        if (pipe2(ends, O_CLOEXEC) < 0)
            Fail("pipe");
    };

    // Closes the child's ends here, each once (the pty slave may stand for
    // input and output at once).
    auto closeChildEnds = [&] {
        // With a pty on both sides childIn, childOut and ptySlave may all be 7: all three become
        // -1 and 7 is closed once. A second close could hit a descriptor another thread has just
        // opened.
        for (int *fd : {&childIn, &childOut, &childErr, &ptySlave}) {
            int mine = *fd;
            if (mine < 0)
                continue;
            for (int *same : {&childIn, &childOut, &childErr, &ptySlave})
                if (*same == mine)
                    *same = -1;
            close(mine);
        }
    };

    try {
        if (run.in == Handle::File || run.out == Handle::File)
            scratch_ = MakeTempDir();
        if (IsPty(run.in) || IsPty(run.out)) {
            if (openpty(&ptyFd_, &ptySlave, nullptr, nullptr, nullptr) < 0)
                Fail("openpty");
            // One pty serves input and output, so a single Pty among them makes both raw: no echo,
            // no line editing, no newline translation. It is done before the fork, so the program
            // never sees the cooked state.
            if (run.in == Handle::Pty || run.out == Handle::Pty) {
                struct termios tio;
                tcgetattr(ptySlave, &tio);
                cfmakeraw(&tio);
                tcsetattr(ptySlave, TCSANOW, &tio);
            }
            // openpty does not set close-on-exec itself.
            fcntl(ptyFd_, F_SETFD, FD_CLOEXEC);
            fcntl(ptySlave, F_SETFD, FD_CLOEXEC);
        }

        int ends[2];
        switch (run.in) {
        case Handle::Pipe:
            pipeEnds(ends);
            childIn = ends[0];
            inFd_ = ends[1];
            break;
        case Handle::File:
            // The whole input is on disk before the program starts, so nothing is queued in
            // pending_ for this kind.
            WriteFile(scratch_ + "/stdin", run.input);
            childIn = OpenFile(scratch_ + "/stdin", O_RDONLY);
            break;
        case Handle::DevNull: childIn = OpenFile("/dev/null", O_RDWR); break;
        case Handle::Pty:
        case Handle::CookedPty: childIn = ptySlave; inFd_ = ptyFd_; break;
        // childIn stays -1: in the child, Closed then closes descriptor 0 and the other kinds keep
        // the one inherited from the test.
        default:              break;
        }
        switch (run.out) {
        case Handle::Pipe:
            pipeEnds(ends);
            outFd_ = ends[0];
            childOut = ends[1];
            break;
        case Handle::PipeWithoutReader:
            pipeEnds(ends);
            // Closed before the fork, so that not even the program's first write finds a reader.
            close(ends[0]);
            childOut = ends[1];
            break;
        case Handle::File:
            outFile_ = scratch_ + "/stdout";
            childOut = OpenFile(outFile_, O_WRONLY | O_CREAT | O_TRUNC);
            break;
        case Handle::DevNull: childOut = OpenFile("/dev/null", O_RDWR); break;
        case Handle::Pty:
        case Handle::CookedPty: childOut = ptySlave; outFd_ = ptyFd_; break;
        default:              break;
        }
        if (run.err == Handle::Pipe) {
            pipeEnds(ends);
            errFd_ = ends[0];
            childErr = ends[1];
        } else if (run.err == Handle::DevNull) {
            childErr = OpenFile("/dev/null", O_RDWR);
        }
        // The input is only queued here; Write or Pump sends it, so a large input cannot block the
        // constructor.
        if (run.in == Handle::Pipe || IsPty(run.in))
            pending_ = run.input;

        pid_ = fork();
        if (pid_ < 0)
            Fail("fork");
    } catch (...) {
        // The destructor does not run for an object whose constructor throws, so the descriptors
        // and the scratch folder are given up here.
        closeChildEnds();
        Release();
        throw;
    }
    if (pid_ == 0) {
        // Parent and child both set the group, so that it exists whichever runs first: before the
        // parent can kill the group, and before the program can start children of its own.
        setpgid(0, 0);
        // An ignored signal stays ignored across execve; without this the program would inherit
        // the test's own setting and not die of SIGPIPE.
        std::signal(SIGPIPE, SIG_DFL);
        // Status 126 tells that the setup in the child failed, 127 further down that the program
        // could not be executed. A copy made by dup2 loses close-on-exec and so survives execve.
        auto place = [](Handle kind, int from, int target) {
            if (kind == Handle::Closed)
                close(target);
            else if (from >= 0 && dup2(from, target) < 0)
                _exit(126);
        };
        place(run.in, childIn, 0);
        place(run.out, childOut, 1);
        if (run.err == Handle::SameAsOutput) {
            // Copies what descriptor 1 is by now, so output must be placed first. With output
            // Closed there is nothing to copy and the child ends with 126.
            if (dup2(1, 2) < 0)
                _exit(126);
        } else {
            place(run.err, childErr, 2);
        }
        for (const Limit &limit : run.limits) {
            // Soft and hard limit are set alike, so that an unprivileged program cannot raise its
            // own limit again.
            struct rlimit rl = {limit.value, limit.value};
            if (setrlimit(limit.resource, &rl) < 0)
                _exit(126);
        }
        // Comes before execve, so a relative argv[0] is resolved against cwd.
        if (!run.cwd.empty() && chdir(run.cwd.c_str()) < 0)
            _exit(126);
        // execve does not search PATH and returns only on failure. _exit then skips the exit
        // handlers and stdio buffers copied from the test process.
        execve(argvPointers[0], argvPointers.data(), envPointers.data());
        _exit(127);
    }

    // The parent keeps only its own ends.
    setpgid(pid_, pid_);
    // While the parent held a copy of a writing end, outFd_ or errFd_ would never reach end of
    // file.
    closeChildEnds();
    // Drain, SendPending and ReadLine rely on EAGAIN instead of blocking. With a pty the same
    // descriptor may come up twice, which does no harm.
    for (int fd : {inFd_, outFd_, errFd_})
        if (fd >= 0)
            SetNonBlocking(fd);
}

Child::Child(Child &&other) noexcept
{
    *this = std::move(other);
}

Child &Child::operator=(Child &&other) noexcept
{
    if (this != &other) {
        // A child this object still holds is killed and reaped before the other one is taken over.
        Release();
        pid_ = std::exchange(other.pid_, -1);
        in_ = other.in_;
        out_ = other.out_;
        inFd_ = std::exchange(other.inFd_, -1);
        outFd_ = std::exchange(other.outFd_, -1);
        errFd_ = std::exchange(other.errFd_, -1);
        ptyFd_ = std::exchange(other.ptyFd_, -1);
        pending_ = std::move(other.pending_);
        sent_ = std::exchange(other.sent_, 0);
        outFile_ = std::move(other.outFile_);
        // Emptied explicitly, since a moved-from string may keep its content and the other
        // object's Release would then delete the folder.
        scratch_ = std::exchange(other.scratch_, "");
        ended_ = other.ended_;
        waited_ = other.waited_;
        result_ = std::move(other.result_);
    }
    return *this;
}

Child::~Child()
{
    Release();
}

// May run repeatedly: it leaves pid_ and the descriptors at -1 and scratch_ empty, so a destructor
// after Wait finds nothing to do.
void Child::Release()
{
    if (pid_ > 0 && !ended_) {
        // The group takes along what the program started; the second kill reaches the program
        // itself should it not be in that group. Reaping then leaves no zombie.
        kill(-pid_, SIGKILL);
        kill(pid_, SIGKILL);
        Reap(true);
    }
    // The pty master may stand for input and output at once.
    if (inFd_ == ptyFd_)
        inFd_ = -1;
    if (outFd_ == ptyFd_)
        outFd_ = -1;
    for (int *fd : {&inFd_, &outFd_, &errFd_, &ptyFd_})
        CloseFd(*fd);
    if (!scratch_.empty())
        RemoveTree(scratch_);
    scratch_.clear();
    pid_ = -1;
}

bool Child::Reap(bool block)
{
    int wstatus = 0;
    struct rusage ru = {};
    pid_t done;
    while ((done = wait4(pid_, &wstatus, block ? 0 : WNOHANG, &ru)) < 0 && errno == EINTR)
        ;
    // Without blocking, wait4 returns 0 while the child still runs.
    if (done != pid_)
        return false;
    ended_ = true;
    result_.waitStatus = wstatus;
    result_.peakKiB = ru.ru_maxrss;
    // Only one of the two is set: an exit code, or the signal that ended the child.
    if (WIFEXITED(wstatus))
        result_.status = WEXITSTATUS(wstatus);
    else if (WIFSIGNALED(wstatus))
        result_.signal = WTERMSIG(wstatus);
    return true;
}

bool Child::Ended()
{
    return ended_ || (pid_ > 0 && Reap(false));
}

// Signals the program alone, not its group. After reaping, the number may belong to another
// process, hence the check of ended_.
void Child::Kill(int signal)
{
    if (pid_ > 0 && !ended_)
        kill(pid_, signal);
}

// Writes what the child's input takes now; false when it takes no more
// (what is left is dropped).
bool Child::SendPending()
{
    while (Unsent()) {
        ssize_t n = write(inFd_, pending_.data() + sent_, pending_.size() - sent_);
        if (n > 0) {
            sent_ += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // The pipe or terminal is full: the rest stays in pending_ and sent_ marks where to go on.
        if (n < 0 && errno == EAGAIN)
            return true;
        break;  // the child closed its input
    }
    // Has to be asked before the queue is emptied, or dropped bytes would count as sent.
    bool all = !Unsent();
    pending_.clear();
    sent_ = 0;
    return all;
}

bool Child::Write(const std::string &bytes, double seconds)
{
    // Goes behind input still queued, so the bytes arrive in order.
    pending_ += bytes;
    auto deadline = Deadline(seconds);
    while (inFd_ >= 0 && Unsent()) {
        if (!SendPending())
            return false;
        struct pollfd pfd = {inFd_, POLLOUT, 0};
        // A poll result of 0 means the time is up; the unsent bytes then stay queued for a later
        // Write or Wait.
        if (Unsent() && poll(&pfd, 1, MillisecondsLeft(deadline)) == 0)
            return false;
    }
    return !Unsent();
}

void Child::CloseInput()
{
    // Only a pipe signals end of input by being closed. A pty's inFd_ is the master that output
    // may also be read from, so it stays open.
    if (in_ == Handle::Pipe)
        CloseFd(inFd_);
}

std::string Child::ReadLine(double seconds)
{
    auto deadline = Deadline(seconds);
    std::string line;
    char c;
    // One byte at a time: what follows the line stays for the next reader.
    for (;;) {
        // A last line without a newline is returned as it is; "<eof>" comes only when nothing
        // precedes the end.
        if (outFd_ < 0)
            return line.empty() ? "<eof>" : line;
        ssize_t n = read(outFd_, &c, 1);
        if (n == 1) {
            // Only the newline is taken off: "hi\r\n" returns "hi\r".
            if (c == '\n')
                return line;
            line += c;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // EIO from a pty whose slave side is gone ends the reading just like end of file.
        if (n == 0 || errno != EAGAIN)
            return line.empty() ? "<eof>" : line;
        struct pollfd pfd = {outFd_, POLLIN, 0};
        if (poll(&pfd, 1, MillisecondsLeft(deadline)) == 0)
            return "<timeout>";
    }
}

// Returns what has come at end of file or when the time is up; the result does not tell which it
// was.
std::string Child::ReadAll(double seconds)
{
    auto deadline = Deadline(seconds);
    std::string data;
    while (outFd_ >= 0 && Drain(outFd_, data)) {
        struct pollfd pfd = {outFd_, POLLIN, 0};
        if (poll(&pfd, 1, MillisecondsLeft(deadline)) == 0)
            break;
    }
    return data;
}

// Sends pending input, drains standard output and error and reaps the
// child, until it has ended and closed both (or the time is up).
void Child::Pump(double seconds)
{
    auto deadline = Deadline(seconds);
    bool outOpen = outFd_ >= 0, errOpen = errFd_ >= 0;

    while (!ended_ || outOpen || errOpen) {
        // Closing the pipe once everything is sent gives the program its end of file; one that
        // reads to the end, such as cat, would otherwise never finish.
        if (!Unsent())
            CloseInput();
        struct pollfd fds[3];
        int nfds = 0;
        bool wantIn = inFd_ >= 0 && Unsent() && !ended_;
        if (wantIn)
            fds[nfds++] = {inFd_, POLLOUT, 0};
        if (outOpen)
            fds[nfds++] = {outFd_, POLLIN, 0};
        if (errOpen)
            fds[nfds++] = {errFd_, POLLIN, 0};
        // The wait is short because no descriptor reports the child's end; Reap is tried again
        // each round. With no descriptor left to watch, this is merely a pause.
        poll(fds, nfds, ended_ ? 20 : 10);

        // Sending and draining take turns in one loop, so a program that blocks on its full output
        // cannot stall the test on its full input.
        if (wantIn)
            SendPending();
        if (outOpen && !Drain(outFd_, result_.out))
            outOpen = false;
        if (errOpen && !Drain(errFd_, result_.err))
            errOpen = false;

        if (!ended_ && Reap(false)) {
            // A pty master never reports end of file while we hold it;
            // what the child wrote is there now.
            if (IsPty(out_)) {
                Drain(outFd_, result_.out);
                outOpen = false;
            }
            // What it started may hold its output open a little longer.
            deadline = Deadline(10);
        }
        if (Clock::now() > deadline) {
            // The group may outlive the program and hold its output open, so it is killed even
            // when the child has been reaped. In that case the result carries an exit status and
            // timedOut together.
            kill(-pid_, SIGKILL);
            if (!ended_) {
                kill(pid_, SIGKILL);
                Reap(true);
            }
            result_.timedOut = true;
            break;
        }
    }
}

Result Child::Wait(double seconds)
{
    // A second Wait returns the stored result, as the descriptors and files behind it are already
    // released.
    if (waited_ || pid_ <= 0)
        return result_;
    Pump(seconds);
    // Must be read before Release, which removes the scratch folder holding the file.
    if (out_ == Handle::File)
        result_.out = ReadFile(outFile_);
    waited_ = true;
    Release();
    return result_;
}

Result RunProgram(const Run &run)
{
    return Child(run).Wait(run.timeoutSeconds);
}

// ---------------------------------------------------- files and folders

TempDir::TempDir() : path_(MakeTempDir())
{
}

TempDir::~TempDir()
{
    RemoveTree(path_);
}

void WriteFile(const std::string &path, const std::string &data)
{
    // An error in creating the folders is not reported here; the open that follows then fails and
    // names the path.
    std::error_code ec;
    fs::path parent = fs::path(path).parent_path();
    if (!parent.empty())
        fs::create_directories(parent, ec);
    int fd = OpenFile(path, O_WRONLY | O_CREAT | O_TRUNC);
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // close may change errno, which Fail is about to report.
            int saved = errno;
            close(fd);
            errno = saved;
            Fail("write " + path);
        }
        done += static_cast<size_t>(n);
    }
    // Some file systems report a failed write only at close.
    if (close(fd) < 0)
        Fail("close " + path);
}

std::string ReadFile(const std::string &path)
{
    int fd = OpenFile(path, O_RDONLY);
    std::string data;
    char buf[65536];
    // Reads to end of file without asking for a size, so files that report size 0, like those in
    // /proc, work too.
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            int saved = errno;
            close(fd);
            errno = saved;
            Fail("read " + path);
        }
        if (n == 0)
            break;
        data.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return data;
}

// --------------------------------------------------------------- Feed

Feed::Feed(const std::string &bytes, Kind kind, size_t chunk)
{
    if (kind == Disk) {
        // A file without a name in the temporary folder, or one whose
        // name goes with its own folder where files cannot be nameless.
        std::string folder = fs::temp_directory_path().string();
        fd_ = open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (fd_ < 0 && (errno == EOPNOTSUPP || errno == EISDIR)) {
            // The folder and the name go at the end of this block; the data lives on for as long
            // as fd_ is open.
            TempDir dir;
            fd_ = OpenFile(dir.file("feed"), O_RDWR | O_CREAT | O_EXCL);
        }
        if (fd_ < 0)
            Fail("open a temporary file in " + folder);
        for (size_t done = 0; done < bytes.size();) {
            ssize_t n = write(fd_, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                Fail("write to a temporary file");
            done += static_cast<size_t>(n);
        }
        // The writes left the offset at the end, where a reader would find nothing.
        lseek(fd_, 0, SEEK_SET);
        return;
    }
    IgnoreSigpipe();
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) < 0)
        Fail("pipe");
    fd_ = ends[0];
    // The thread has its own copy of the bytes, so the caller's string may go. Each write is at
    // most chunk bytes: 10 bytes in chunks of 4 go out as 4, 4 and 2, as far as the pipe takes
    // them.
    writer_ = std::thread([bytes, chunk, fd = ends[1]] {
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = write(fd, bytes.data() + done, std::min(chunk, bytes.size() - done));
            if (n < 0 && errno == EINTR)
                continue;
            // With SIGPIPE ignored, a closed reading end shows as EPIPE and ends the loop.
            if (n <= 0)
                break;  // the reader is gone
            done += static_cast<size_t>(n);
        }
        close(fd);
    });
}

Feed::~Feed()
{
    // Closing the reading end first ends a writer the reader left behind.
    CloseFd(fd_);
    // A Disk feed never started a thread.
    if (writer_.joinable())
        writer_.join();
}

// ------------------------------------------------------------ showing

std::string Printable(const std::string &bytes)
{
    std::string shown;
    auto add = [&](unsigned char c) {
        // The backslash is escaped as well, as \x5C, so that a shown \x0A can only stand for a
        // real newline byte.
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
        // Of 1000 bytes this shows 0 to 199, then "...(1000 bytes)...", then 800 to 999; up to 400
        // bytes are shown whole.
        for (size_t i = 0; i < 200; i++)
            add(static_cast<unsigned char>(bytes[i]));
        shown += "...(" + std::to_string(bytes.size()) + " bytes)...";
        for (size_t i = bytes.size() - 200; i < bytes.size(); i++)
            add(static_cast<unsigned char>(bytes[i]));
    }
    return shown;
}

std::string Excerpt(const std::string &bytes, size_t shown)
{
    if (bytes.size() <= shown)
        return "\"" + Printable(bytes) + "\"";
    // "abcdef" with shown = 3 gives "abc..." (6 bytes); the count is that of the whole text, not
    // of the excerpt.
    return "\"" + Printable(bytes.substr(0, shown)) + "...\" (" + std::to_string(bytes.size()) +
           " bytes)";
}

std::string CommandLine(const std::vector<std::string> &words)
{
    std::string line;
    for (const std::string &word : words) {
        std::string shown = Printable(word);
        if (!line.empty())
            line += ' ';
        // Tested after Printable, so a tab is already \x09 and needs no quotes. An empty word
        // appears as '' instead of vanishing from the line.
        if (shown.empty() || shown.find_first_of(" \"'") != std::string::npos)
            line += "'" + shown + "'";
        else
            line += shown;
    }
    return line;
}

}  // namespace testsupport
