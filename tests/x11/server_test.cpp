// The serving process: it leaves the writer at once and survives it,
// serves several requestors, one of which may stall, and there is only one
// per display.
#include "x11_fixture.h"

#include <chrono>
#include <csignal>
#include <fstream>
#include <thread>

#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

namespace x11test {
namespace {

using testsupport::Printable;

class ServerTest : public X11Test {};

// The shell waits for the end of $(...)'s output; a server that kept the
// writer's standard output would hold it up.
TEST_F(ServerTest, WriteInsideCommandSubstitutionReturns)
{
    const std::string script = "x=$(printf 'in a subshell' | \"$BORDEX\" -we); printf '%s' \"$x\"";
    Result result = Run({"/bin/sh", "-c", script}, "", {{"BORDEX", BordexPath()}}, 20);
    ASSERT_FALSE(result.timedOut) << "the command substitution did not end";
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "in a subshell");
    EXPECT_EQ(PeerRead("xclip").out, "in a subshell");
}

// The writer runs in a terminal session that goes away (its controlling
// process gets SIGHUP); the text stays on the display.
TEST_F(ServerTest, TextSurvivesTheWritersTerminal)
{
    ASSERT_TRUE(WriteFromClosingTerminal("from a terminal"));
    EXPECT_EQ(Servers().size(), 1u);
    Result read = PeerRead("xclip");
    EXPECT_EQ(read.status, 0) << read.err;
    EXPECT_EQ(read.out, "from a terminal");
}

// The desktop's own current text is read from the desktop, not through
// its server: a read works even while the server is stopped.
TEST_F(ServerTest, OwnTextIsReadWithoutAskingTheServer)
{
    ASSERT_TRUE(Write("read from the desktop"));
    std::vector<pid_t> servers = Servers();
    ASSERT_EQ(servers.size(), 1u);
    kill(servers[0], SIGSTOP);
    Result read = Bordex({"-r"}, "", {}, 30);
    kill(servers[0], SIGCONT);
    EXPECT_EQ(read.status, 0) << read.err;
    EXPECT_EQ(read.out, "read from the desktop");
}

// One server serves incremental transfers one after another, more of them
// than it can have under way at once.
TEST_F(ServerTest, ServesManyLargeTextsInTurn)
{
    const std::string text = LargeText(600 * 1000);
    ASSERT_TRUE(Write(text));
    for (int i = 0; i < 80; i++) {
        Result read = PeerRead("xclip");
        ASSERT_EQ(read.status, 0) << "read " << i << ": " << read.err;
        ASSERT_TRUE(read.out == text) << "read " << i << " gave " << read.out.size() << " bytes";
    }
}

// A server that loses the selection makes sure its last answers reached
// the display before it ends: a requestor that asks and takes the
// selection in the same breath gets its answer, and one that takes it
// after the first piece of a large text gets the whole text.  Without the
// round trip at the end about half of such runs lose the answer.
TEST_F(ServerTest, LastAnswersReachTheRequestorBeforeTheServerEnds)
{
    const std::string large = LargeText(6 * 1000 * 1000);
    struct {
        const char *when;
        std::string text;
    } cases[] = {{"request", "asked and taken"}, {"piece", large}};
    for (const auto &c : cases) {
        const std::string &text = c.text;
        for (int run = 0; run < 10; run++) {
            ASSERT_TRUE(Write(text)) << c.when;
            Background peer = StartPeer({"take-during", c.when});
            EXPECT_EQ(PeerSays(peer, 20), "got " + std::to_string(text.size()))
                << "taken at the " << c.when << ", run " << run;
            Stop(peer);
        }
    }
}

TEST_F(ServerTest, OneServerPerDisplayAfterManyWrites)
{
    for (int i = 0; i < 8; i++)
        ASSERT_TRUE(Write("text " + std::to_string(i)));
    EXPECT_TRUE(WaitFor([&] { return Servers().size() == 1; }, 10))
        << Servers().size() << " servers still serve this desktop";
    EXPECT_EQ(PeerRead("xsel").out, "text 7");

    // A write from another desktop on the same display takes over too.
    const std::string other = dir.file("other-desktop");
    ASSERT_TRUE(Write("other", {{"BORDEX_DESKTOP", other}}));
    EXPECT_TRUE(WaitFor([&] { return Servers().empty(); }, 10))
        << "this desktop's server kept running after losing the selection";
    EXPECT_EQ(Servers(other).size(), 1u);
    for (pid_t pid : Servers(other))
        kill(pid, SIGKILL);
}

TEST_F(ServerTest, ServerEndsWhenTheDisplayGoesAway)
{
    ASSERT_TRUE(Write("short-lived"));
    std::vector<pid_t> servers = Servers();
    ASSERT_EQ(servers.size(), 1u);
    EndDisplay();
    EXPECT_TRUE(WaitFor([&] { return !IsRunning(servers[0]); }, 10))
        << "the server outlived its display";
}

// A requestor that takes the first piece of an incremental transfer and
// then stops; the others are served meanwhile, and afterwards.
class StalledRequestorTest : public X11Test {
protected:
    // This test's own client starts an incremental transfer and takes one
    // piece without deleting it: the server then waits for it in vain.
    void StallTransfer()
    {
        const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
        auto atom = [&](const char *name) {
            xcb_intern_atom_reply_t *reply = xcb_intern_atom_reply(
                conn, xcb_intern_atom(conn, 0, static_cast<uint16_t>(strlen(name)), name),
                nullptr);
            xcb_atom_t value = reply->atom;
            free(reply);
            return value;
        };
        xcb_atom_t property = atom("STALLED"), incr = atom("INCR");
        xcb_window_t window = xcb_generate_id(conn);
        xcb_create_window(conn, 0, window, root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                          XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mask);
        xcb_convert_selection(conn, window, atom("CLIPBOARD"), atom("UTF8_STRING"), property,
                              XCB_CURRENT_TIME);
        xcb_flush(conn);

        int newValues = 0;
        bool notified = false;
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // The INCR start, then the first piece.
        while (newValues < 2 && std::chrono::steady_clock::now() < end) {
            xcb_generic_event_t *event = xcb_poll_for_event(conn);
            if (event == nullptr) {
                struct pollfd pfd = {xcb_get_file_descriptor(conn), POLLIN, 0};
                poll(&pfd, 1, 50);
                continue;
            }
            uint8_t type = event->response_type & 0x7F;
            if (type == XCB_SELECTION_NOTIFY) {
                notified = true;
                xcb_get_property_reply_t *start = xcb_get_property_reply(
                    conn, xcb_get_property(conn, 1, window, property, XCB_GET_PROPERTY_TYPE_ANY,
                                           0, 16),
                    nullptr);
                ASSERT_NE(start, nullptr);
                EXPECT_EQ(start->type, incr) << "a large text goes incrementally";
                free(start);
                newValues = 1;
            } else if (type == XCB_PROPERTY_NOTIFY && notified &&
                       reinterpret_cast<xcb_property_notify_event_t *>(event)->state ==
                           XCB_PROPERTY_NEW_VALUE) {
                newValues++;
            }
            free(event);
        }
        ASSERT_EQ(newValues, 2) << "the first piece never came";
    }

    const std::string text = LargeText(30 * 1000 * 1000);
};

TEST_F(StalledRequestorTest, OthersAreServedWhileOneStalls)
{
    ASSERT_TRUE(Write(text));
    ASSERT_NO_FATAL_FAILURE(StallTransfer());

    Result read = PeerRead("xclip");
    EXPECT_EQ(read.status, 0) << read.err;
    EXPECT_TRUE(read.out == text) << "xclip read " << read.out.size() << " bytes";
    read = PeerRead("xsel");
    EXPECT_TRUE(read.out == text) << "xsel read " << read.out.size() << " bytes";
    EXPECT_EQ(Servers().size(), 1u);
}

}  // namespace
}  // namespace x11test
