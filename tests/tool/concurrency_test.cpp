// Many bordex processes on one desktop at once: none hangs, the clipboard
// always holds one whole text, and a fetch that finds the queue name taken
// ends with the designed message.
#include "tool_fixture.h"

#include <cctype>
#include <cstdio>
#include <dirent.h>
#include <numeric>
#include <thread>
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

// A program running beside the test on the test's desktop, with a pipe to
// its input and one from its output.
testsupport::Child Background(const std::vector<std::string> &argv,
                              const std::vector<std::pair<std::string, std::string>> &env)
{
    testsupport::Run run;
    run.argv = argv;
    run.setenv = env;
    run.unsetenv = {"OS2_FAULTS"};
    run.err = Handle::Inherit;
    return testsupport::Child(run);
}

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
    testsupport::Child hold = Background({ClipctlPath(), "hold"}, baseEnv);
    ASSERT_EQ(hold.ReadLine(), "open");

    testsupport::Child first = Background({BordexPath(), "-r"}, baseEnv);
    for (int i = 0; i < 500 && !HelperRunning(desktop); i++)
        usleep(10000);
    ASSERT_TRUE(HelperRunning(desktop)) << "the first fetch's helper did not start";

    Result second = Bordex({"-r"});
    EXPECT_EQ(second.status, 8);
    EXPECT_EQ(second.err, BordexPath() + kQueueLine);
    EXPECT_EQ(second.out, "");

    // Letting go of the clipboard lets the first fetch finish.
    EXPECT_EQ(hold.Wait().status, 0);
    EXPECT_EQ(first.ReadAll(), "held text");
    EXPECT_EQ(first.Wait().status, 0);
    ExpectNothingLeftBehind();
}

TEST_F(ToolTest, WritersWaitForTheClipboardHolder)
{
    SetClip("before");
    testsupport::Child hold = Background({ClipctlPath(), "hold"}, baseEnv);
    ASSERT_EQ(hold.ReadLine(), "open");

    testsupport::Child writer = Background({BordexPath(), "-w"}, baseEnv);
    const std::string text = "written while held";
    ASSERT_TRUE(writer.Write(text));
    writer.CloseInput();
    usleep(300000);
    EXPECT_FALSE(writer.Ended()) << "the writer did not wait";

    EXPECT_EQ(hold.Wait().status, 0);
    EXPECT_EQ(writer.Wait().status, 0);
    EXPECT_EQ(ClipText(), text);
}

TEST_F(ToolTest, ManyReadersAndWritersAtOnce)
{
    const int kWriters = 6, kReaders = 6, kRounds = 4;
    SetClip(Generation(0, 0));

    // Each worker thread runs its bordex commands one after another and
    // keeps its complaints and its count of whole texts read; a bordex that
    // hangs is killed at the harness's time limit and counts as a
    // complaint.
    std::vector<std::string> complaints(kWriters + kReaders);
    std::vector<int> goodReads(kWriters + kReaders);
    std::vector<std::thread> workers;
    for (int i = 0; i < kWriters + kReaders; i++) {
        workers.emplace_back([this, i, &complaints, &goodReads] {
            std::string &mine = complaints[i];
            for (int r = 1; r <= kRounds; r++) {
                if (i < kWriters) {
                    Result w = Bordex({"-w"}, Generation(i + 1, r));
                    if (w.timedOut)
                        mine += "writer hung\n";
                    else if (w.status != 0 || !w.err.empty())
                        mine += "writer failed: " + std::to_string(w.status) + " " + w.err + "\n";
                    continue;
                }
                Result rd = Bordex({"-r"});
                std::string why;
                if (rd.timedOut)
                    mine += "reader hung\n";
                else if (rd.status == 8 && rd.err == BordexPath() + kQueueLine)
                    continue;   // another fetch was under way
                else if (rd.status != 0 || !rd.err.empty())
                    mine += "reader failed: " + std::to_string(rd.status) + " " + rd.err + "\n";
                else if (!IsSomeGeneration(rd.out, why))
                    mine += why + "\n";
                else
                    goodReads[i]++;
            }
        });
    }
    for (std::thread &worker : workers)
        worker.join();
    for (size_t i = 0; i < complaints.size(); i++)
        EXPECT_EQ(complaints[i], "") << "worker " << i;
    // Of the fetches under way at one moment, one holds the queue name and
    // reads: not every read can have given way.
    EXPECT_GT(std::accumulate(goodReads.begin(), goodReads.end(), 0), 0) << "no read got a text";

    std::optional<std::string> last = ClipText();
    ASSERT_TRUE(last);
    std::string why;
    EXPECT_TRUE(IsSomeGeneration(*last, why)) << why;
    ExpectNothingLeftBehind();
}

}  // namespace
}  // namespace tooltest
