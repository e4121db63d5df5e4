// tmux as the terminal in front of bordex: a server of the test's own (its
// socket in the test's folder, its own configuration, no user's), with
// bordex -w run in a pane as over ssh, with no display.
//
// With set-clipboard on, tmux takes the sequence itself: its paste buffer
// holds the text.  With set-clipboard off and allow-passthrough on, only
// the passthrough form goes on, to the terminal tmux runs in: here a
// second tmux, whose buffer then holds the text.
#include "terminal_fixture.h"

#include "same_bytes.h"

namespace termtest {
namespace {

using testsupport::LargeText;
using testsupport::SameBytes;

class TmuxTest : public TerminalTest {
protected:
    void SetUp() override { Need({"tmux"}); }

    void TearDown() override
    {
        for (const std::string &socket : sockets)
            Run({"tmux", "-S", socket, "kill-server"});
        TerminalTest::TearDown();
    }

    // A tmux server named name with the configuration lines, running the
    // shell command in its one pane (a session of 200x50 cells, detached).
    std::string StartServer(const std::string &name, const std::string &config,
                            const std::string &command)
    {
        const std::string socket = dir.file(name + ".sock");
        const std::string conf = dir.file(name + ".conf");
        testsupport::WriteFile(conf, config);
        sockets.push_back(socket);
        Result r = Run({"tmux", "-S", socket, "-f", conf, "new-session", "-d", "-x", "200",
                        "-y", "50", command},
                       "", {{"TERM", "xterm-256color"}, {"SSH_CONNECTION", kUnset}});
        EXPECT_EQ(r.status, 0) << r.err;
        return socket;
    }

    // The shell command that writes the file's text with bordex as over ssh
    // and records its status in rc.
    std::string WriteCommand(const std::string &file)
    {
        return "SSH_CONNECTION='192.0.2.1 50000 192.0.2.2 22' '" + testsupport::BordexPath() +
               "' -w < '" + file + "'; " + RecordStatus(dir.file("rc")) + "; sleep 120";
    }

    // The buffer of the server, once it holds size bytes (or after 20 s).
    std::string Buffer(const std::string &socket, size_t size)
    {
        std::string buffer;
        WaitFor([&] {
            buffer = Run({"tmux", "-S", socket, "show-buffer"}).out;
            return buffer.size() >= size;
        }, 20);
        return buffer;
    }

    std::string Status()
    {
        std::string rc;
        WaitFor([&] {
            return access(dir.file("rc").c_str(), F_OK) == 0 &&
                   !(rc = testsupport::ReadFile(dir.file("rc"))).empty();
        }, 30);
        return rc;
    }

    std::vector<std::string> sockets;
};

// Texts that must pass byte for byte: line ends, UTF-8 beyond the BMP, the
// bytes 0x80-0xFF, 100 KB.
std::vector<std::pair<std::string, std::string>> ByteForByteTexts()
{
    return {
        {"crlf", "one\r\ntwo\r\n"},
        {"astral", "\xf0\x9f\x98\x80 \xf0\x90\x8d\x88 \xe2\x82\xac"},
        {"high-bytes", [] {
             std::string s;
             for (int b = 0x80; b <= 0xFF; b++)
                 s += static_cast<char>(b);
             return s;
         }()},
        {"100k", LargeText(100000)},
    };
}

TEST_F(TmuxTest, SetClipboardOnTakesTheTextByteForByte)
{
    for (const auto &[name, text] : ByteForByteTexts()) {
        SCOPED_TRACE(name);
        const std::string file = dir.file(name);
        testsupport::WriteFile(file, text);
        std::remove(dir.file("rc").c_str());
        std::string socket = StartServer(name, "set -g set-clipboard on\n", WriteCommand(file));
        EXPECT_EQ(Status(), "0\n");
        EXPECT_TRUE(SameBytes(Buffer(socket, text.size()), text));
        Run({"tmux", "-S", socket, "kill-server"});
    }
}

// With set-clipboard on, tmux answers the question from its paste buffer
// (naming no selection in its answer): bordex -r returns the buffer, and
// the pane's mode is the same after.
TEST_F(TmuxTest, ReadingReturnsThePasteBuffer)
{
    for (const auto &[name, text] : ByteForByteTexts()) {
        SCOPED_TRACE(name);
        const std::string file = dir.file(name), out = dir.file(name + ".out");
        testsupport::WriteFile(file, text);
        std::remove(dir.file("rc").c_str());
        ASSERT_TRUE(Write("stored")) << "the desktop's text, never given instead";
        // The pane waits until the buffer is loaded.
        std::string socket = StartServer(
            name, "set -g set-clipboard on\n",
            "while [ ! -e '" + dir.file(name + ".go") + "' ]; do sleep 0.05; done; "
            "stty -a > '" + dir.file("before") + "'; "
            "BORDEX_TERMINAL=read SSH_CONNECTION='192.0.2.1 50000 192.0.2.2 22' '" +
                testsupport::BordexPath() + "' -r > '" + out + "'; rc=$?; stty -a > '" +
                dir.file("after") + "'; (exit $rc); " + RecordStatus(dir.file("rc")) +
                "; sleep 120");
        Result load = Run({"tmux", "-S", socket, "load-buffer", file});
        ASSERT_EQ(load.status, 0) << load.err;
        testsupport::WriteFile(dir.file(name + ".go"), "");
        EXPECT_EQ(Status(), "0\n");
        EXPECT_TRUE(SameBytes(testsupport::ReadFile(out), text));
        EXPECT_EQ(testsupport::ReadFile(dir.file("before")),
                  testsupport::ReadFile(dir.file("after")));
        Run({"tmux", "-S", socket, "kill-server"});
    }
}

TEST_F(TmuxTest, PassthroughReachesTheOuterTerminal)
{
    const std::string text = "through\r\n\xf0\x9f\x98\x80";
    const std::string file = dir.file("text");
    testsupport::WriteFile(file, text);
    for (bool passthrough : {true, false}) {
        SCOPED_TRACE(passthrough ? "allow-passthrough on" : "allow-passthrough off");
        std::remove(dir.file("rc").c_str());
        const std::string inner = dir.file(std::string("inner-") + (passthrough ? "on" : "off"));
        testsupport::WriteFile(inner + ".conf",
                               std::string("set -g set-clipboard off\nset -g allow-passthrough ") +
                                   (passthrough ? "on\n" : "off\n"));
        sockets.push_back(inner + ".sock");
        // The inner tmux runs attached in the outer one's pane; its pane
        // writes once its client is attached (tmux passes a sequence on
        // to the clients it has: one not yet attached would miss it).
        std::string outer = StartServer(
            passthrough ? "outer-on" : "outer-off", "set -g set-clipboard on\n",
            "env -u TMUX tmux -S '" + inner + ".sock' -f '" + inner +
                ".conf' new-session \"until tmux list-clients | grep -q .; do sleep 0.05; done; " +
                WriteCommand(file) + "\"; sleep 120");
        ASSERT_EQ(Status(), "0\n");
        if (passthrough) {
            EXPECT_TRUE(SameBytes(Buffer(outer, text.size()), text));
        } else {
            // Given time to arrive, nothing does.
            usleep(500000);
            EXPECT_EQ(Run({"tmux", "-S", outer, "show-buffer"}).out, "");
        }
        EXPECT_EQ(Run({"tmux", "-S", inner + ".sock", "show-buffer"}).out, "")
            << "the inner tmux took nothing itself";
    }
}

}  // namespace
}  // namespace termtest
