// The serving process on Wayland: it leaves the writer at once and
// survives it, a read right after a write finds the new text, there is one
// per seat, none after emptying, and it ends with its compositor; owners
// that stop or go; and which clipboard is used when the compositor cannot
// serve.
#include "wayland_fixture.h"

#include "same_bytes.h"

#include <csignal>
#include <cstring>

#include <dirent.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace wltest {
namespace {

using testsupport::Printable;

class WaylandServerTest : public WaylandTest {};

// The shell waits for the end of $(...)'s output; a server that kept the
// writer's standard output would hold it up.
TEST_F(WaylandServerTest, WriteInsideCommandSubstitutionReturns)
{
    const std::string script = "x=$(printf 'in a subshell' | \"$BORDEX\" -we); printf '%s' \"$x\"";
    Result result = Run({"/bin/sh", "-c", script}, "", {{"BORDEX", BordexPath()}}, 20);
    ASSERT_FALSE(result.timedOut) << "the command substitution did not end";
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "in a subshell");
    EXPECT_EQ(PeerRead().out, "in a subshell");
}

// The writer runs in a terminal session that goes away (its controlling
// process gets SIGHUP); the text stays the selection.
TEST_F(WaylandServerTest, TextSurvivesTheWritersTerminal)
{
    ASSERT_TRUE(WriteFromClosingTerminal("from a terminal"));
    EXPECT_EQ(Servers().size(), 1u);
    Result read = PeerRead();
    EXPECT_EQ(read.status, 0) << read.err;
    EXPECT_EQ(read.out, "from a terminal");
}

// A write returns once its server holds the selection, so a read right
// after it finds the new text; one server is left, none after emptying.
TEST_F(WaylandServerTest, ReadsRightAfterWritesAndOneServer)
{
    for (int i = 0; i < 20; i++) {
        const std::string text = "text " + std::to_string(i);
        ASSERT_TRUE(Write(text));
        Result read = i % 2 == 0 ? Bordex({"-r"}) : PeerRead();
        EXPECT_EQ(read.out, text) << "read " << i << (i % 2 == 0 ? " by bordex" : " by wl-paste");
    }
    EXPECT_TRUE(WaitFor([&] { return Servers().size() == 1; }, 10))
        << Servers().size() << " servers still serve this desktop";
    ASSERT_EQ(Bordex({"-c"}).status, 0);
    EXPECT_TRUE(WaitFor([&] { return Servers().empty(); }, 10))
        << "a server outlived the emptying";
}

// A requestor that takes nothing does not keep others from reading, and
// is dropped after 5 s without progress; one that closes early is dropped
// without harm.
TEST_F(WaylandServerTest, StalledAndVanishingReadersDoNotStopTheServer)
{
    const std::string text = LargeText(8 * 1000 * 1000);
    ASSERT_TRUE(Write(text));
    std::vector<pid_t> servers = Servers();
    ASSERT_EQ(servers.size(), 1u);
    // The descriptors the server holds: one more for each requestor.
    auto held = [&] {
        DIR *fds = opendir(("/proc/" + std::to_string(servers[0]) + "/fd").c_str());
        int count = 0;
        while (fds != nullptr && readdir(fds) != nullptr)
            count++;
        if (fds != nullptr)
            closedir(fds);
        return count;
    };
    const int idle = held();
    // wl-paste writes into a pipe nobody reads: it soon stops taking the text.
    Background stalled = Start({"/bin/sh", "-c", "wl-paste -n | sleep 60"});
    ASSERT_TRUE(WaitFor([&] { return held() == idle + 1; }, 10)) << "no requestor came";
    // head reads a little and closes its end.
    Result head = Run({"/bin/sh", "-c", "wl-paste -n | head -c 10"});
    EXPECT_EQ(head.out, text.substr(0, 10));
    Result read = PeerRead();
    EXPECT_EQ(read.status, 0) << read.err;
    EXPECT_TRUE(testsupport::SameBytes(read.out, text));
    EXPECT_TRUE(WaitFor([&] { return held() == idle; }, 10))
        << "the stalled requestor was not dropped";
    EXPECT_TRUE(IsRunning(servers[0]));
    Stop(stalled);
}

TEST_F(WaylandServerTest, ServerEndsWhenTheCompositorGoesAway)
{
    ASSERT_TRUE(Write("short-lived"));
    std::vector<pid_t> servers = Servers();
    ASSERT_EQ(servers.size(), 1u);
    StopCompositor();
    EXPECT_TRUE(WaitFor([&] { return !IsRunning(servers[0]); }, 10))
        << "the server outlived its compositor";
}

// Owners that fail the reader: one that is stopped (the read fails within
// the step's 2 s), one that is gone (no text).
TEST_F(WaylandServerTest, StoppedOrKilledOwner)
{
    Background owner = StartOwner("frozen text");
    kill(owner.pid, SIGSTOP);
    Result read;
    double seconds = Seconds([&] { read = Bordex({"-r"}, "", {}, 30); });
    EXPECT_EQ(read.status, 8);
    EXPECT_EQ(read.err, BordexPath() + ": bordexpm.exe: an error occured\r\n");
    EXPECT_LT(seconds, 3.5) << "2 s for the owner, with room for a loaded machine";
    Stop(owner);
    ASSERT_TRUE(WaitFor([&] { return SelectionTypes().empty(); }, 10));
    read = Bordex({"-r"});
    EXPECT_EQ(read.status, 8);
    EXPECT_EQ(read.err, BordexPath() + ": no text in clipboard\r\n");
}

// Without a compositor that can serve the clipboard, the desktop's store
// is the clipboard (X too, when there is a display; see the x11 tests).
class WaylandFallbackTest : public WaylandTest {};

TEST_F(WaylandFallbackTest, NoCompositorOrSwitchedOff)
{
    ExpectPrivateStore("no WAYLAND_DISPLAY", {{"WAYLAND_DISPLAY", testsupport::kUnset}});
    ExpectPrivateStore("a socket nobody serves", {{"WAYLAND_DISPLAY", dir.file("nobody")}});
    ExpectPrivateStore("a name without XDG_RUNTIME_DIR",
                       {{"WAYLAND_DISPLAY", "wayland-1"}, {"XDG_RUNTIME_DIR", testsupport::kUnset}});
    for (const char *off : {"off", "0", "no", "false", "OFF"})
        ExpectPrivateStore(std::string("BORDEX_WAYLAND=") + off, {{"BORDEX_WAYLAND", off}});
    EXPECT_TRUE(SelectionTypes().empty());
}

// WAYLAND_DISPLAY may name the socket under XDG_RUNTIME_DIR.
TEST_F(WaylandFallbackTest, SocketNamedUnderTheRuntimeFolder)
{
    const std::string name = socketPath.substr(socketPath.rfind('/') + 1);
    Result write = Bordex({"-w"}, "by name", {{"WAYLAND_DISPLAY", name}});
    EXPECT_EQ(write.status, 0) << write.err;
    EXPECT_EQ(PeerRead().out, "by name");
}

// The reader follows the decision of the bordex that started it: a
// compositor it cannot reach makes the read fail, never another clipboard.
TEST_F(WaylandFallbackTest, ReaderFollowsTheDecisionHandedDown)
{
    ASSERT_TRUE(Write("ours, stored"));
    StartOwner("theirs");
    const std::string failed = BordexPath() + ": bordexpm.exe: an error occured\r\n";
    const struct {
        const char *what;
        std::string value;
        std::string out, err;
    } cases[] = {
        {"another owner", "wayland;other;;" + socketPath, "theirs", ""},
        {"the store", "store", "ours, stored", ""},
        {"a compositor nobody serves", "wayland;other;;" + dir.file("nobody"), "", failed},
        {"an owner that did not answer", "wayland;stuck;;" + socketPath, "", failed},
    };
    for (const auto &c : cases) {
        Result result = Bordex({"-r"}, "", {{"OS2API_CLIPBOARD", c.value}});
        EXPECT_EQ(result.out, c.out) << c.what;
        EXPECT_EQ(result.err, c.err) << c.what;
    }
}

}  // namespace
}  // namespace wltest
