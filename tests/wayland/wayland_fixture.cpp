/*
 * Gives each test a compositor of its own in a fresh runtime folder, plus wl-copy and wl-paste as
 * independent clients to check bordex against. SetUp starts the compositor, which fills in
 * socketPath and runtime; DesktopEnv passes both on as environment, and the selection helpers
 * connect to the same socket. So StartCompositor must have succeeded before any of these helpers
 * is of use. TearDown stops the compositor and then removes the buffer folders noted by
 * StartOwner.
 */
#include "wayland_fixture.h"

#include "wl_internal.h"

#include <wayland-client.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

namespace wltest {

namespace {

// The user sway runs as under root.
const uid_t kCompositorUser = 65534;

bool IsRoot() { return geteuid() == 0; }

// The compositor's socket in the runtime folder, once there is one.
std::string FindSocket(const std::string &folder)
{
    DIR *dir = opendir(folder.c_str());
    std::string found;
    if (dir == nullptr)
        return found;
    while (struct dirent *entry = readdir(dir)) {
        std::string name = entry->d_name;
        // The check for a dot passes over the lock file libwayland puts beside the socket:
        // "wayland-1" is taken, "wayland-1.lock" is not.
        if (name.rfind("wayland-", 0) == 0 && name.find('.') == std::string::npos)
            found = folder + "/" + name;
    }
    closedir(dir);
    return found;
}

// Whether a client gets an answer from the compositor at path.
bool Answers(const std::string &path)
{
    wl_display *display = wl_display_connect(path.c_str());
    if (display == nullptr)
        return false;
    // A connection alone proves only that the socket is listening; the round trip needs the
    // compositor to handle a request and reply.
    bool answered = wl_display_roundtrip(display) >= 0;
    wl_display_disconnect(display);
    return answered;
}

}  // namespace

// ============================================================ set-up

void WaylandTest::SetUp()
{
    std::vector<const char *> programs = {"sway", "wl-copy", "wl-paste"};
    if (IsRoot())
        programs.push_back("setpriv");
    for (const char *program : programs) {
        if (!ProgramPath(program).empty())
            continue;
        // Both FAIL and GTEST_SKIP leave SetUp here, yet TearDown still runs, so StopCompositor
        // has to cope with a compositor that was never started.
        if (Required("BORDEX_REQUIRE_WAYLAND"))
            FAIL() << program << " is missing (BORDEX_REQUIRE_WAYLAND=1)";
        GTEST_SKIP() << program << " is missing";
    }
    ASSERT_TRUE(StartCompositor()) << "the compositor did not start";
}

void WaylandTest::TearDown()
{
    DesktopTest::TearDown();
    StopCompositor();
    // The owners are gone: what a killed wl-copy left.
    for (const std::string &folder : ownerFolders) {
        unlink((folder + "/stdin").c_str());
        rmdir(folder.c_str());
    }
}

Env WaylandTest::DesktopEnv() const
{
    return {{"WAYLAND_DISPLAY", socketPath}, {"XDG_RUNTIME_DIR", runtime ? runtime->path() : ""}};
}

// ====================================================== the compositor

bool WaylandTest::StartCompositor(const std::vector<std::string> &testcompositor)
{
    // A test may call this again to swap compositors. The old one must end first, because emplace
    // destroys the runtime folder it is using.
    StopCompositor();
    runtime.emplace();
    const std::string folder = runtime->path();
    testsupport::Run run;
    run.cwd = folder;
    run.in = testsupport::Handle::DevNull;
    run.err = testsupport::Handle::DevNull;
    run.setenv = {{"XDG_RUNTIME_DIR", folder}, {"HOME", folder}};
    run.unsetenv = {"DISPLAY", "WAYLAND_DISPLAY", "WAYLAND_SOCKET", "XDG_SEAT"};
    bool ours = !testcompositor.empty() && testcompositor[0] == "testcompositor";
    // The first element only selects the program and is replaced by its path: {"testcompositor",
    // "--seats", "2"} runs TESTCOMPOSITOR_BIN with "--seats 2".
    if (ours) {
        run.argv = {TESTCOMPOSITOR_BIN};
        run.argv.insert(run.argv.end(), testcompositor.begin() + 1, testcompositor.end());
        compositor.emplace(run);
        // testcompositor prints its socket's name once it listens, so reading that line replaces
        // polling the folder. An empty line fails the prefix check below, and no connection is
        // tried.
        std::string name = compositor->ReadLine(20);
        socketPath = folder + "/" + name;
        return name.rfind("wayland-", 0) == 0 && Answers(socketPath);
    }

    const std::string config = folder + "/config";
    testsupport::WriteFile(config, "xwayland disable\n");
    run.argv = {ProgramPath("sway"), "-c", config};
    run.setenv.insert(run.setenv.end(), {{"WLR_BACKENDS", "headless"},
                                         {"WLR_LIBINPUT_NO_DEVICES", "1"},
                                         {"WLR_RENDERER", "pixman"}});
    run.out = testsupport::Handle::DevNull;
    if (IsRoot()) {
        // The folder and the config change owner before the mode becomes 0700; otherwise the
        // unprivileged sway could neither read its config nor create its socket there.
        if (chown(folder.c_str(), kCompositorUser, kCompositorUser) != 0 ||
            chown(config.c_str(), kCompositorUser, kCompositorUser) != 0)
            return false;
        std::string user = std::to_string(kCompositorUser);
        // setpriv replaces itself with sway, so the process started here stays the one that later
        // signals reach.
        run.argv.insert(run.argv.begin(), {ProgramPath("setpriv"), "--reuid=" + user,
                                           "--regid=" + user, "--clear-groups"});
    }
    chmod(folder.c_str(), 0700);
    compositor.emplace(run);
    // The predicate stores its find in socketPath, so the path is set when the wait succeeds. The
    // socket can appear before sway handles requests, hence the second wait; each has its own 20
    // s.
    if (!WaitFor([&] { return !(socketPath = FindSocket(folder)).empty(); }, 20))
        return false;
    return WaitFor([&] { return Answers(socketPath); }, 20);
}

void WaylandTest::StopCompositor()
{
    if (!compositor)
        return;
    // A stopped process does not act on SIGTERM until it is continued, so without the thaw Wait
    // would use up its 10 s.
    if (frozen)
        ThawCompositor();
    // SIGTERM lets it end its clients' connections; Wait kills it if it has
    // not ended within the time.
    compositor->Kill(SIGTERM);
    compositor->Wait(10);
    compositor.reset();
    // The folder goes after the process that uses it. With compositor empty, a further call
    // returns at once, so TearDown may follow a test that stopped the compositor itself.
    runtime.reset();
}

void WaylandTest::FreezeCompositor()
{
    // The socket stays in place while the process is stopped, so clients meet a compositor that
    // does not answer rather than one that is gone.
    compositor->Kill(SIGSTOP);
    frozen = true;
}

void WaylandTest::ThawCompositor()
{
    compositor->Kill(SIGCONT);
    frozen = false;
}

// ====================================================== the selection

std::vector<std::string> WaylandTest::SelectionTypes()
{
    // Asks through the bridge's own client code, with 5 s to connect. An empty result means either
    // no selection or no connection; callers cannot tell which.
    wl::Compositor comp;
    std::vector<std::string> types;
    if (!wl::Connect(socketPath.c_str(), wl::NowMs() + 5000, &comp))
        return types;
    if (comp.pSeat->pSelection != nullptr)
        types = comp.pSeat->pSelection->vstrTypes;
    wl::Disconnect(&comp);
    return types;
}

bool WaylandTest::SelectionIsOurs()
{
    return IsOurs(SelectionTypes());
}

bool WaylandTest::IsOurs(const std::vector<std::string> &types)
{
    for (const std::string &type : types)
        if (type.rfind("application/x-bordex-text;", 0) == 0)
            return true;
    return false;
}

Background WaylandTest::StartOwner(const std::string &text,
                                   const std::vector<std::string> &extra)
{
    std::vector<std::string> argv = {"wl-copy", "--foreground"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    // Both snapshots must precede Start, as what is new is judged against them. The types must
    // change for the wait to succeed: a second owner offering the same list as the current one
    // would not be noticed, so stop the first beforehand.
    std::vector<std::string> before = SelectionTypes();
    std::vector<std::string> foldersBefore = OwnerFoldersHolding(text);
    Background owner = Start(argv, text);
    bool owns = WaitFor([&] {
        std::vector<std::string> now = SelectionTypes();
        return !now.empty() && now != before && !IsOurs(now);
    }, 30);
    EXPECT_TRUE(owns) << "wl-copy did not take the selection";
    // Its folder is the one new folder with the text; with two (another
    // test's wl-copy of the same text came meanwhile) neither is touched.
    std::vector<std::string> fresh;
    for (const std::string &folder : OwnerFoldersHolding(text))
        if (std::find(foldersBefore.begin(), foldersBefore.end(), folder) == foldersBefore.end())
            fresh.push_back(folder);
    if (fresh.size() == 1)
        ownerFolders.push_back(fresh[0]);
    return owner;
}

std::vector<std::string> WaylandTest::OwnerFoldersHolding(const std::string &text)
{
    std::vector<std::string> found;
    DIR *tmp = opendir("/tmp");
    if (tmp == nullptr)
        return found;
    while (struct dirent *entry = readdir(tmp)) {
        const std::string folder = std::string("/tmp/") + entry->d_name;
        struct stat st;
        // The cheap checks come first, so a file is read only when its size already matches, which
        // matters with texts of 60 MB. lstat does not follow a link, and the owner check leaves
        // other users' files alone.
        if (strncmp(entry->d_name, "wl-copy-buffer-", 15) == 0 &&
            lstat((folder + "/stdin").c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            st.st_uid == geteuid() && static_cast<size_t>(st.st_size) == text.size() &&
            testsupport::ReadFile(folder + "/stdin") == text)
            found.push_back(folder);
    }
    closedir(tmp);
    return found;
}

bool WaylandTest::SeatHasKeyboard()
{
    wl_display *display = wl_display_connect(socketPath.c_str());
    if (display == nullptr)
        return false;
    uint32_t capabilities = 0;
    wl_seat *seat = nullptr;
    static const wl_seat_listener seatListener = {
        [](void *data, wl_seat *, uint32_t caps) { *static_cast<uint32_t *>(data) = caps; },
        [](void *, wl_seat *, const char *) {},
    };
    static const wl_registry_listener registryListener = {
        [](void *data, wl_registry *registry, uint32_t name, const char *interface,
           uint32_t) {
            if (strcmp(interface, wl_seat_interface.name) == 0 &&
                *static_cast<wl_seat **>(data) == nullptr)
                *static_cast<wl_seat **>(data) = static_cast<wl_seat *>(
                    wl_registry_bind(registry, name, &wl_seat_interface, 1));
        },
        [](void *, wl_registry *, uint32_t) {},
    };
    wl_registry *registry = wl_display_get_registry(display);
    // Two round trips are needed: the first brings the globals, from which the first seat is
    // bound, and the second brings that seat's capabilities. No seat leaves capabilities at 0,
    // which reads as no keyboard.
    wl_registry_add_listener(registry, &registryListener, &seat);
    wl_display_roundtrip(display);
    if (seat != nullptr) {
        wl_seat_add_listener(seat, &seatListener, &capabilities);
        wl_display_roundtrip(display);
        wl_seat_destroy(seat);
    }
    wl_registry_destroy(registry);
    wl_display_disconnect(display);
    return (capabilities & WL_SEAT_CAPABILITY_KEYBOARD) != 0;
}

Result WaylandTest::PeerRead(const std::string &type)
{
    // With -n wl-paste adds no newline, so the output can be compared byte for byte. An empty type
    // leaves the choice to wl-paste.
    std::vector<std::string> argv = {"wl-paste", "-n"};
    if (!type.empty()) {
        argv.push_back("-t");
        argv.push_back(type);
    }
    Result result = Run(argv, "", {}, 120);
    EXPECT_FALSE(result.timedOut) << "wl-paste did not end";
    return result;
}

}  // namespace wltest
