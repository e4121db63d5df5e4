// Many bordex processes on one desktop at once: none hangs, the clipboard
// always holds one whole text, and a fetch that finds the queue name taken
// ends with the designed message.
#include "tool_fixture.h"

#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tooltest {
namespace {

using testsupport::Printable;

const std::string kQueueLine = ": error 332 on DosCreateQueue (\\QUEUES\\SG\\CLIPBOARD)\r\n";

// The text writer w puts into the clipboard in round r: its size depends
// on both, so a text cut short or mixed with another is recognised.
std::string Generation(int w, int r)
{
    std::string head = "writer " + std::to_string(w) + " round " + std::to_string(r) + "\n";
    std::string text = head;
    size_t size = 20000 + static_cast<size_t>(w) * 7919 + static_cast<size_t>(r) * 104729;
    while (text.size() < size)
        text += head;
    text.resize(size);
    return text;
}

bool IsSomeGeneration(const std::string &text, std::string &why)
{
    int w = -1, r = -1;
    if (std::sscanf(text.c_str(), "writer %d round %d", &w, &r) != 2) {
        why = "not a generation: " + Printable(text.substr(0, 40));
        return false;
    }
    if (text != Generation(w, r)) {
        why = "damaged text of writer " + std::to_string(w) + " round " + std::to_string(r) +
              " (" + std::to_string(text.size()) + " bytes)";
        return false;
    }
    return true;
}

// A program running beside the test, with a pipe to its input and one
// from its output.
struct Background {
    pid_t pid = -1;
    int in = -1, out = -1;

    Background(const std::vector<std::string> &argv,
               const std::vector<std::pair<std::string, std::string>> &env)
    {
        int toChild[2], fromChild[2];
        if (pipe2(toChild, O_CLOEXEC) < 0 || pipe2(fromChild, O_CLOEXEC) < 0)
            return;
        pid = fork();
        if (pid == 0) {
            dup2(toChild[0], 0);
            dup2(fromChild[1], 1);
            for (const auto &[name, value] : env)
                setenv(name.c_str(), value.c_str(), 1);
            unsetenv("OS2_FAULTS");
            std::vector<char *> args;
            for (const auto &a : argv)
                args.push_back(const_cast<char *>(a.c_str()));
            args.push_back(nullptr);
            execv(args[0], args.data());
            _exit(127);
        }
        close(toChild[0]);
        close(fromChild[1]);
        in = toChild[1];
        out = fromChild[0];
    }

    std::string ReadLine()
    {
        std::string line;
        char c;
        while (read(out, &c, 1) == 1 && c != '\n')
            line += c;
        return line;
    }

    std::string ReadAll()
    {
        std::string data;
        char buf[4096];
        ssize_t n;
        while ((n = read(out, buf, sizeof buf)) > 0)
            data.append(buf, static_cast<size_t>(n));
        return data;
    }

    int Wait()
    {
        if (in >= 0)
            close(in), in = -1;
        int status = 0;
        waitpid(pid, &status, 0);
        if (out >= 0)
            close(out), out = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    ~Background()
    {
        if (in >= 0)
            close(in);
        if (out >= 0)
            close(out);
        if (pid > 0)
            waitpid(pid, nullptr, WNOHANG);
    }
};

bool HelperRunning(const std::string &desktop)
{
    const std::string marker = "BORDEX_DESKTOP=" + desktop;
    DIR *proc = opendir("/proc");
    bool found = false;
    while (struct dirent *e = readdir(proc)) {
        if (!isdigit(static_cast<unsigned char>(e->d_name[0])))
            continue;
        std::string base = std::string("/proc/") + e->d_name;
        std::string comm;
        try {
            comm = testsupport::ReadFile(base + "/comm");
            std::string env = testsupport::ReadFile(base + "/environ");
            if (comm.rfind("bordexpm", 0) == 0 && env.find(marker + '\0') != std::string::npos)
                found = true;
        } catch (...) {
        }
    }
    closedir(proc);
    return found;
}

TEST_F(ToolTest, FetchFindingTheQueueNameTakenFails)
{
    SetClip("held text");
    // clipctl keeps the clipboard open, so the first fetch's helper waits
    // for it while the first bordex holds the queue name.
    Background hold({ClipctlPath(), "hold"}, baseEnv);
    ASSERT_EQ(hold.ReadLine(), "open");

    Background first({BordexPath(), "-r"}, baseEnv);
    for (int i = 0; i < 500 && !HelperRunning(desktop); i++)
        usleep(10000);
    ASSERT_TRUE(HelperRunning(desktop)) << "the first fetch's helper did not start";

    Result second = Bordex({"-r"});
    EXPECT_EQ(second.status, 8);
    EXPECT_EQ(second.err, BordexPath() + kQueueLine);
    EXPECT_EQ(second.out, "");

    // Letting go of the clipboard lets the first fetch finish.
    EXPECT_EQ(hold.Wait(), 0);
    EXPECT_EQ(first.ReadAll(), "held text");
    EXPECT_EQ(first.Wait(), 0);
    ExpectNothingLeftBehind();
}

TEST_F(ToolTest, WritersWaitForTheClipboardHolder)
{
    SetClip("before");
    Background hold({ClipctlPath(), "hold"}, baseEnv);
    ASSERT_EQ(hold.ReadLine(), "open");

    Background writer({BordexPath(), "-w"}, baseEnv);
    const std::string text = "written while held";
    ASSERT_EQ(write(writer.in, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(writer.in);
    writer.in = -1;
    usleep(300000);
    int status = 0;
    EXPECT_EQ(waitpid(writer.pid, &status, WNOHANG), 0) << "the writer did not wait";

    EXPECT_EQ(hold.Wait(), 0);
    EXPECT_EQ(writer.Wait(), 0);
    EXPECT_EQ(ClipText(), text);
}

TEST_F(ToolTest, ManyReadersAndWritersAtOnce)
{
    const int kWriters = 6, kReaders = 6, kRounds = 4;
    SetClip(Generation(0, 0));

    // Each worker is a copy of this test process that runs its bordex
    // commands one after another and reports through its exit status and
    // a file of complaints.
    std::vector<pid_t> workers;
    for (int i = 0; i < kWriters + kReaders; i++) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid > 0) {
            workers.push_back(pid);
            continue;
        }
        std::string complaints;
        for (int r = 1; r <= kRounds; r++) {
            if (i < kWriters) {
                Result w = Bordex({"-w"}, Generation(i + 1, r));
                if (w.status != 0 || !w.err.empty())
                    complaints += "writer failed: " + std::to_string(w.status) + " " + w.err + "\n";
            } else {
                Result rd = Bordex({"-r"});
                std::string why;
                if (rd.timedOut)
                    complaints += "reader hung\n";
                else if (rd.status == 8 && rd.err == BordexPath() + kQueueLine)
                    continue;   // another fetch was under way
                else if (rd.status != 0 || !rd.err.empty())
                    complaints += "reader failed: " + std::to_string(rd.status) + " " + rd.err + "\n";
                else if (!IsSomeGeneration(rd.out, why))
                    complaints += why + "\n";
            }
        }
        testsupport::WriteFile(dir.file("worker" + std::to_string(i)), complaints);
        _exit(complaints.empty() ? 0 : 1);
    }

    for (size_t i = 0; i < workers.size(); i++) {
        int status = 0;
        bool ended = false;
        for (int tries = 0; tries < 1200 && !ended; tries++) {
            ended = waitpid(workers[i], &status, WNOHANG) == workers[i];
            if (!ended)
                usleep(100000);
        }
        if (!ended) {
            kill(workers[i], SIGKILL);
            waitpid(workers[i], &status, 0);
            ADD_FAILURE() << "worker " << i << " hung";
            continue;
        }
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "worker " << i << ": " << testsupport::ReadFile(dir.file("worker" + std::to_string(i)));
    }

    std::optional<std::string> last = ClipText();
    ASSERT_TRUE(last);
    std::string why;
    EXPECT_TRUE(IsSomeGeneration(*last, why)) << why;
    ExpectNothingLeftBehind();
}

}  // namespace
}  // namespace tooltest
