/*
 * Gives each test its own X server and a client of its own on it. Set-up starts Xvfb and opens one
 * xcb connection, which the helpers share to watch the selection's owner and to act as requestor,
 * while xclip, xsel and the peer program run as separate processes. A conversion goes through a
 * new window: the request is sent, the owner's notification awaited, the property read and the
 * window destroyed. Tear-down goes the other way and needs a running display, so a frozen one is
 * thawed first.
 */
#include "x11_fixture.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <dirent.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace x11test {

// ============================================================ set-up

void X11Test::SetUp()
{
    // FAIL and GTEST_SKIP both return from here, and GoogleTest still calls TearDown, which
    // therefore has to cope with a null connection and no server.
    bool required = Required("BORDEX_REQUIRE_XVFB");
    for (const char *program : {"Xvfb", "xclip", "xsel"}) {
        if (!ProgramPath(program).empty())
            continue;
        if (required)
            FAIL() << program << " is missing (BORDEX_REQUIRE_XVFB=1)";
        GTEST_SKIP() << program << " is missing";
    }
    ASSERT_TRUE(StartDisplay()) << "Xvfb did not start";
    int screen = 0;
    // xcb_connect does not return null on failure; the error is in the connection object, which
    // has to be disconnected even then.
    conn = xcb_connect(display.c_str(), &screen);
    ASSERT_EQ(xcb_connection_has_error(conn), 0) << "cannot connect to " << display;
    root = xcb_setup_roots_iterator(xcb_get_setup(conn)).data->root;
}

void X11Test::TearDown()
{
    // A stopped server would act on SIGTERM only once continued, and any request that waits for
    // its reply would hang.
    if (frozen)
        ThawDisplay();
    // A proxy leaves its socket and lock file in /tmp unless it ends by
    // SIGTERM; SIGKILL, which ends the other peers, would leave both.
    for (auto &[proxy, number] : proxies) {
        kill(proxy.pid, SIGTERM);
        EXPECT_TRUE(WaitFor([&] { return !IsRunning(proxy.pid); }, 10)) << "the proxy still runs";
        Stop(proxy);
        // The number is ":" and digits, so ":5" gives /tmp/.X11-unix/X5 and /tmp/.X5-lock. Here
        // lstat is expected to fail; a file that is left is reported and then removed.
        for (const std::string &path : {"/tmp/.X11-unix/X" + number.substr(1),
                                        "/tmp/.X" + number.substr(1) + "-lock"}) {
            struct stat st;
            EXPECT_NE(lstat(path.c_str(), &st), 0) << "the proxy left " << path;
            unlink(path.c_str());
        }
    }
    proxies.clear();
    DesktopTest::TearDown();
    if (conn != nullptr)
        xcb_disconnect(conn);
    // EndDisplay disconnects a connection that is not null, so without this it would be freed
    // twice.
    conn = nullptr;
    EndDisplay();
}

Env X11Test::DesktopEnv() const
{
    return {{"DISPLAY", display}};
}

// ============================================================ peers

Background X11Test::StartPeer(const std::vector<std::string> &args, const Env &env)
{
    std::vector<std::string> argv = {X11PEER_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return StartTalking(argv, env);
}

std::string X11Test::StartProxy(const std::vector<std::string> &rules)
{
    std::vector<std::string> args = {"proxy", display};
    args.insert(args.end(), rules.begin(), rules.end());
    Background proxy = StartPeer(args);
    std::string number = PeerSays(proxy);
    EXPECT_EQ(number.rfind(":", 0), 0u) << number;
    // TearDown cuts off the first character to build file paths, so only a colon with something
    // after it is recorded. An empty string would make substr(1) throw.
    if (number.rfind(":", 0) == 0 && number.size() > 1)
        proxies.emplace_back(proxy, number);
    return number;
}

Background X11Test::StartOwner(const std::string &peer, const std::string &text,
                              const std::vector<std::string> &extra)
{
    // Any name but "xclip" runs xsel. Both are told to stay in the foreground, so the pid returned
    // is that of the owner itself and tests can stop or kill it.
    std::vector<std::string> argv =
        peer == "xclip" ? std::vector<std::string>{"xclip", "-selection", "clipboard",
                                                   "-i", "-quiet"}
                        : std::vector<std::string>{"xsel", "--clipboard", "--input",
                                                   "--nodetach"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    // Noted before the start, because an earlier owner may still hold the selection: after a
    // bordex write it is not None, and the wait below would end at once. Taken after the start, it
    // could already be the new window, and the wait would run its full 30 s.
    xcb_window_t before = ClipboardOwner();
    Background owner = Start(argv, text);
    bool owns = WaitFor([&] {
        xcb_window_t now = ClipboardOwner();
        return now != XCB_NONE && now != before;
    }, 30);
    EXPECT_TRUE(owns) << peer << " did not take the selection";
    return owner;
}

Result X11Test::PeerRead(const std::string &peer, const std::string &target)
{
    std::vector<std::string> argv =
        peer == "xclip" ? std::vector<std::string>{"xclip", "-selection", "clipboard", "-o"}
                        : std::vector<std::string>{"xsel", "--clipboard", "--output"};
    if (!target.empty()) {
        argv.push_back("-t");
        argv.push_back(target);
    }
    // Only a timeout counts as a failure here; the exit status is the caller's to judge, as a peer
    // may rightly find no text.
    Result result = Run(argv, "", {}, 120);
    EXPECT_FALSE(result.timedOut) << peer << " did not end";
    return result;
}

// ====================================================== the test's client

xcb_atom_t X11Test::Atom(const std::string &name)
{
    xcb_intern_atom_reply_t *reply = xcb_intern_atom_reply(
        conn, xcb_intern_atom(conn, 0, static_cast<uint16_t>(name.size()), name.c_str()),
        nullptr);
    xcb_atom_t atom = reply ? reply->atom : XCB_NONE;
    free(reply);
    return atom;
}

std::vector<std::string> X11Test::AtomNames(const std::string &atoms)
{
    std::vector<std::string> names;
    // Atoms are packed as 4 bytes each, so 24 bytes give six names; a rest shorter than an atom is
    // ignored. An atom whose name the server does not return becomes "?".
    for (size_t at = 0; at + sizeof(xcb_atom_t) <= atoms.size(); at += sizeof(xcb_atom_t)) {
        xcb_atom_t atom;
        memcpy(&atom, atoms.data() + at, sizeof atom);
        xcb_get_atom_name_reply_t *reply =
            xcb_get_atom_name_reply(conn, xcb_get_atom_name(conn, atom), nullptr);
        names.emplace_back(reply == nullptr ? "?" : std::string(xcb_get_atom_name_name(reply),
                                                                 static_cast<size_t>(
                                                                     xcb_get_atom_name_name_length(reply))));
        free(reply);
    }
    return names;
}

xcb_window_t X11Test::ClipboardOwner()
{
    xcb_get_selection_owner_reply_t *reply = xcb_get_selection_owner_reply(
        conn, xcb_get_selection_owner(conn, Atom("CLIPBOARD")), nullptr);
    // None stands both for a selection without owner and for a failed request.
    xcb_window_t owner = reply ? reply->owner : XCB_NONE;
    free(reply);
    return owner;
}

bool X11Test::Convert(const std::string &target, uint32_t time, std::string *pData,
                      std::string *pType)
{
    xcb_window_t window = RequestorWindow();
    xcb_convert_selection(conn, window, Atom("CLIPBOARD"), Atom(target),
                          Atom("TEST_CONVERSION"), time);
    int answer = AwaitAnswer(window);
    EXPECT_NE(answer, -1) << "no answer to the conversion to " << target;
    // A refusal returns false without failing the test, and leaves data and type as they were; no
    // answer at all also fails the test. A text sent incrementally shows up as type INCR, not as
    // its bytes.
    bool taken = answer == 1 && WindowProperty(window, "TEST_CONVERSION", pData, pType);
    xcb_destroy_window(conn, window);
    xcb_flush(conn);
    return taken;
}

bool X11Test::ConvertMultiple(const std::vector<std::string> &targets,
                              std::vector<MultipleAnswer> *pAnswers)
{
    xcb_window_t window = RequestorWindow();
    std::vector<xcb_atom_t> pairs;
    // Each target gets a property of its own. {"TIMESTAMP", "UTF8_STRING"} becomes TIMESTAMP,
    // TEST_PAIR_0, UTF8_STRING, TEST_PAIR_1.
    for (size_t i = 0; i < targets.size(); i++) {
        pairs.push_back(Atom(targets[i]));
        pairs.push_back(Atom("TEST_PAIR_" + std::to_string(i)));
    }
    // The owner reads the list from the window, so it must be there before the request is made.
    // With format 32 the length counts atoms, not bytes.
    xcb_change_property(conn, XCB_PROP_MODE_REPLACE, window, Atom("TEST_MULTIPLE"),
                        Atom("ATOM_PAIR"), 32, static_cast<uint32_t>(pairs.size()), pairs.data());
    xcb_convert_selection(conn, window, Atom("CLIPBOARD"), Atom("MULTIPLE"),
                          Atom("TEST_MULTIPLE"), XCB_CURRENT_TIME);
    int answer = AwaitAnswer(window);
    EXPECT_NE(answer, -1) << "no answer to MULTIPLE";
    std::string list, listType;
    bool taken = answer == 1 && WindowProperty(window, "TEST_MULTIPLE", &list, &listType);
    pAnswers->clear();
    if (taken) {
        EXPECT_EQ(listType, "ATOM_PAIR");
        EXPECT_EQ(list.size(), pairs.size() * sizeof(xcb_atom_t));
        std::vector<xcb_atom_t> returned(list.size() / sizeof(xcb_atom_t));
        memcpy(returned.data(), list.data(), returned.size() * sizeof(xcb_atom_t));
        for (size_t i = 0; i < targets.size() && 2 * i + 1 < returned.size(); i++) {
            MultipleAnswer a;
            // The owner puts None in place of a refused pair's property: with None at index 3, the
            // second target was refused. The loop's second condition keeps this index inside a
            // list that came back too short.
            a.refused = returned[2 * i + 1] == XCB_NONE;
            if (!a.refused)
                WindowProperty(window, "TEST_PAIR_" + std::to_string(i), &a.data, &a.type);
            pAnswers->push_back(a);
        }
    }
    xcb_destroy_window(conn, window);
    xcb_flush(conn);
    return taken;
}

xcb_window_t X11Test::RequestorWindow()
{
    const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_window_t window = xcb_generate_id(conn);
    // An input-only window must have depth 0 and border width 0, or the server rejects it.
    xcb_create_window(conn, 0, window, root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mask);
    return window;
}

// Gives 1 if the owner stored an answer, 0 if it refused, and -1 if nothing came within 10 s.
// Other events that arrive meanwhile are dropped.
int X11Test::AwaitAnswer(xcb_window_t window)
{
    xcb_flush(conn);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
        xcb_generic_event_t *event = xcb_poll_for_event(conn);
        if (event == nullptr) {
            struct pollfd pfd = {xcb_get_file_descriptor(conn), POLLIN, 0};
            poll(&pfd, 1, 50);
            continue;
        }
        auto *notify = reinterpret_cast<xcb_selection_notify_event_t *>(event);
        // Owners answer by SendEvent, which sets the top bit of the type: 31 arrives as 159, and
        // the mask restores it. Checking the window keeps out a late answer to an earlier request.
        bool answer = (event->response_type & 0x7F) == XCB_SELECTION_NOTIFY &&
                      notify->requestor == window;
        int result = answer && notify->property != XCB_NONE ? 1 : 0;
        free(event);
        if (answer)
            return result;
    }
    return -1;
}

bool X11Test::WindowProperty(xcb_window_t window, const std::string &name,
                             std::string *pData, std::string *pType)
{
    // The property is read without deleting it, as deletion would tell the owner of an incremental
    // transfer to send the next piece. The length is in units of 4 bytes, so 1 << 28 allows 1 GiB.
    xcb_get_property_reply_t *reply = xcb_get_property_reply(
        conn, xcb_get_property(conn, 0, window, Atom(name), XCB_GET_PROPERTY_TYPE_ANY, 0,
                               1u << 28),
        nullptr);
    if (reply == nullptr)
        return false;
    // A property that does not exist still gets a reply, with type None and no value; data and
    // type then end up empty. Without a reply they are not touched.
    bool present = reply->type != XCB_NONE;
    pData->assign(static_cast<const char *>(xcb_get_property_value(reply)),
                  static_cast<size_t>(xcb_get_property_value_length(reply)));
    pType->clear();
    xcb_get_atom_name_reply_t *atomName =
        xcb_get_atom_name_reply(conn, xcb_get_atom_name(conn, reply->type), nullptr);
    if (atomName != nullptr)
        pType->assign(xcb_get_atom_name_name(atomName),
                      static_cast<size_t>(xcb_get_atom_name_name_length(atomName)));
    free(atomName);
    free(reply);
    return present;
}

// ============================================================ the display

bool X11Test::StartDisplay()
{
    return StartXvfb(&xvfb, &display);
}

void X11Test::FreezeDisplay()
{
    // Until ThawDisplay, a helper that waits for a reply, such as ClipboardOwner, would block the
    // test.
    xvfb->Kill(SIGSTOP);
    frozen = true;
}

void X11Test::ThawDisplay()
{
    xvfb->Kill(SIGCONT);
    frozen = false;
}

void X11Test::EndDisplay()
{
    // A test may end the display itself; the call from TearDown then finds nothing to do.
    if (!xvfb)
        return;
    if (conn != nullptr)
        xcb_disconnect(conn);
    conn = nullptr;
    // SIGTERM lets it remove its socket and lock file; Wait kills it if it
    // has not ended within the time.
    xvfb->Kill(SIGTERM);
    xvfb->Wait(10);
    xvfb.reset();
}

}  // namespace x11test
