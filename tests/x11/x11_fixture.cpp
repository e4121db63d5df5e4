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

std::string BordexPath() { return BORDEX_BIN; }
std::string BordexselPath() { return BORDEXSEL_BIN; }

namespace {

const char kUnset[] = "<unset>";

// The path of a program along PATH; empty when there is none.
std::string ProgramPath(const std::string &name)
{
    if (name.find('/') != std::string::npos)
        return name;
    const char *path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "");
    std::string dir;
    while (std::getline(dirs, dir, ':'))
        if (!dir.empty() && access((dir + "/" + name).c_str(), X_OK) == 0)
            return dir + "/" + name;
    return "";
}

// The arguments of a process, from /proc/PID/cmdline.
std::vector<std::string> CommandLine(const std::string &pid)
{
    std::ifstream in("/proc/" + pid + "/cmdline", std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    std::vector<std::string> args;
    std::string arg;
    for (char c : all.str()) {
        if (c == '\0') {
            args.push_back(arg);
            arg.clear();
        } else {
            arg += c;
        }
    }
    return args;
}

}  // namespace

// ============================================================ set-up

void X11Test::SetUp()
{
    bool required = std::getenv("BORDEX_REQUIRE_XVFB") != nullptr &&
                    std::string(std::getenv("BORDEX_REQUIRE_XVFB")) == "1";
    for (const char *program : {"Xvfb", "xclip", "xsel"}) {
        if (!ProgramPath(program).empty())
            continue;
        if (required)
            FAIL() << program << " is missing (BORDEX_REQUIRE_XVFB=1)";
        GTEST_SKIP() << program << " is missing";
    }
    desktop = dir.file("desktop");
    ASSERT_TRUE(StartDisplay()) << "Xvfb did not start";
    int screen = 0;
    conn = xcb_connect(display.c_str(), &screen);
    ASSERT_EQ(xcb_connection_has_error(conn), 0) << "cannot connect to " << display;
    root = xcb_setup_roots_iterator(xcb_get_setup(conn)).data->root;
}

void X11Test::TearDown()
{
    if (frozen)
        ThawDisplay();
    started.clear();    // each is killed and collected
    // Servers started through this test's writes, found by their desktop.
    for (pid_t pid : Servers())
        kill(pid, SIGKILL);
    if (conn != nullptr)
        xcb_disconnect(conn);
    conn = nullptr;
    EndDisplay();
}

Env X11Test::BaseEnv() const
{
    return {{"DISPLAY", display},
            {"BORDEX_DESKTOP", desktop},
            {"BORDEX_X11", kUnset},
            {"WAYLAND_DISPLAY", kUnset},
            {"POSIXLY_CORRECT", kUnset},
            {"OS2_FAULTS", kUnset}};
}

// ============================================================ running

testsupport::Run X11Test::MakeRun(std::vector<std::string> argv, const std::string &input,
                                  const Env &env) const
{
    testsupport::Run run;
    argv[0] = ProgramPath(argv[0]);
    run.argv = std::move(argv);
    run.input = input;
    Env all = BaseEnv();
    all.insert(all.end(), env.begin(), env.end());
    for (const auto &[name, value] : all) {
        std::erase(run.unsetenv, name);
        std::erase_if(run.setenv, [&](const auto &e) { return e.first == name; });
        if (value == kUnset)
            run.unsetenv.push_back(name);
        else
            run.setenv.emplace_back(name, value);
    }
    return run;
}

Result X11Test::Run(std::vector<std::string> argv, const std::string &input,
                    const Env &env, double timeoutSeconds)
{
    testsupport::Run run = MakeRun(std::move(argv), input, env);
    run.timeoutSeconds = timeoutSeconds;
    return testsupport::RunProgram(run);
}

Result X11Test::Bordex(std::vector<std::string> args, const std::string &input,
                       const Env &env, double timeoutSeconds)
{
    args.insert(args.begin(), BordexPath());
    Result result = Run(args, input, env, timeoutSeconds);
    EXPECT_FALSE(result.timedOut) << "bordex did not end";
    return result;
}

::testing::AssertionResult X11Test::Write(const std::string &text, const Env &env)
{
    Result write = Bordex({"-w"}, text, env);
    if (write.status == 0)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "bordex -w ended with " << write.status << ": " << write.err;
}

Background X11Test::Start(std::vector<std::string> argv, const std::string &input,
                          const Env &env)
{
    testsupport::Run run = MakeRun(std::move(argv), input, env);
    run.in = testsupport::Handle::File;
    run.out = testsupport::Handle::DevNull;
    run.err = testsupport::Handle::DevNull;
    started.emplace_back(run);
    return {started.back().Pid()};
}

Background X11Test::StartPeer(const std::vector<std::string> &args, const Env &env)
{
    std::vector<std::string> argv = {X11PEER_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    testsupport::Run run = MakeRun(std::move(argv), "", env);
    run.in = testsupport::Handle::DevNull;
    run.err = testsupport::Handle::Inherit;
    started.emplace_back(run);
    return {started.back().Pid()};
}

std::string X11Test::PeerSays(const Background &peer, double seconds)
{
    for (testsupport::Child &child : started)
        if (child.Pid() == peer.pid)
            return child.ReadLine(seconds);
    return "<no such peer>";
}

Background X11Test::StartOwner(const std::string &peer, const std::string &text,
                              const std::vector<std::string> &extra)
{
    std::vector<std::string> argv =
        peer == "xclip" ? std::vector<std::string>{"xclip", "-selection", "clipboard",
                                                   "-i", "-quiet"}
                        : std::vector<std::string>{"xsel", "--clipboard", "--input",
                                                   "--nodetach"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    xcb_window_t before = ClipboardOwner();
    Background owner = Start(argv, text);
    bool owns = WaitFor([&] {
        xcb_window_t now = ClipboardOwner();
        return now != XCB_NONE && now != before;
    }, 30);
    EXPECT_TRUE(owns) << peer << " did not take the selection";
    return owner;
}

void X11Test::Stop(Background &process)
{
    // Destroying the child kills it, stopped or not, and collects it.
    std::erase_if(started, [&](const testsupport::Child &child) {
        return child.Pid() == process.pid;
    });
    process.pid = -1;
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

xcb_window_t X11Test::ClipboardOwner()
{
    xcb_get_selection_owner_reply_t *reply = xcb_get_selection_owner_reply(
        conn, xcb_get_selection_owner(conn, Atom("CLIPBOARD")), nullptr);
    xcb_window_t owner = reply ? reply->owner : XCB_NONE;
    free(reply);
    return owner;
}

bool X11Test::Convert(const std::string &target, uint32_t time, std::string *pData,
                      std::string *pType)
{
    const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_window_t window = xcb_generate_id(conn);
    xcb_atom_t property = Atom("TEST_CONVERSION");
    xcb_create_window(conn, 0, window, root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mask);
    xcb_convert_selection(conn, window, Atom("CLIPBOARD"), Atom(target), property, time);
    xcb_flush(conn);

    bool answered = false, refused = true;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!answered && std::chrono::steady_clock::now() < end) {
        xcb_generic_event_t *event = xcb_poll_for_event(conn);
        if (event == nullptr) {
            struct pollfd pfd = {xcb_get_file_descriptor(conn), POLLIN, 0};
            poll(&pfd, 1, 50);
            continue;
        }
        auto *notify = reinterpret_cast<xcb_selection_notify_event_t *>(event);
        if ((event->response_type & 0x7F) == XCB_SELECTION_NOTIFY &&
            notify->requestor == window) {
            answered = true;
            refused = notify->property == XCB_NONE;
        }
        free(event);
    }
    EXPECT_TRUE(answered) << "no answer to the conversion to " << target;
    bool taken = answered && !refused && WindowProperty(window, "TEST_CONVERSION", pData, pType);
    xcb_destroy_window(conn, window);
    xcb_flush(conn);
    return taken;
}

bool X11Test::WindowProperty(xcb_window_t window, const std::string &name,
                             std::string *pData, std::string *pType)
{
    xcb_get_property_reply_t *reply = xcb_get_property_reply(
        conn, xcb_get_property(conn, 0, window, Atom(name), XCB_GET_PROPERTY_TYPE_ANY, 0,
                               1u << 28),
        nullptr);
    if (reply == nullptr)
        return false;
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

// ============================================================ processes

std::vector<pid_t> X11Test::Servers(const std::string &desktopPath)
{
    std::vector<pid_t> found;
    DIR *proc = opendir("/proc");
    if (proc == nullptr)
        return found;
    while (struct dirent *entry = readdir(proc)) {
        std::string pid = entry->d_name;
        if (pid.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::vector<std::string> args = CommandLine(pid);
        std::ifstream stat("/proc/" + pid + "/stat");
        std::string line;
        std::getline(stat, line);
        size_t close = line.rfind(')');
        bool zombie = close != std::string::npos && close + 2 < line.size() &&
                      line[close + 2] == 'Z';
        if (!zombie && args.size() == 6 && args[5] == desktopPath &&
            args[0].find("bordexsel") != std::string::npos)
            found.push_back(std::stoi(pid));
    }
    closedir(proc);
    return found;
}

bool X11Test::WaitFor(const std::function<bool()> &cond, double seconds)
{
    auto end = std::chrono::steady_clock::now() +
               std::chrono::milliseconds(static_cast<long>(seconds * 1000));
    for (;;) {
        if (cond())
            return true;
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

bool X11Test::IsRunning(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line))
        return false;
    size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

bool X11Test::StartDisplay()
{
    // Xvfb picks a free display and names it on its standard output.
    testsupport::Run run;
    run.argv = {ProgramPath("Xvfb"), "-displayfd", "1", "-nolisten", "tcp",
                "-screen", "0", "640x480x24"};
    run.in = testsupport::Handle::DevNull;
    run.err = testsupport::Handle::DevNull;
    xvfb.emplace(run);
    std::string number = xvfb->ReadLine(20);
    if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) {
        xvfb.reset();
        return false;
    }
    display = ":" + number;
    return true;
}

void X11Test::FreezeDisplay()
{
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

bool X11Test::StoredText(std::string *pText)
{
    // A store file is a 4096-byte header page followed by the object.
    const std::string path = desktop + "/clipboard/fmt-1";
    if (access(path.c_str(), F_OK) != 0)
        return false;
    std::string file = testsupport::ReadFile(path);
    std::string object = file.size() >= 4096 ? file.substr(4096) : "";
    *pText = object.substr(0, object.find('\0'));
    return true;
}

std::string LargeText(size_t n)
{
    std::string text;
    text.reserve(n);
    unsigned value = 1;
    while (text.size() < n) {
        if (text.size() % 100 == 98) {
            text += "\r\n";
            continue;
        }
        text += static_cast<char>(value);
        value = value % 255 + 1;   // every byte but NUL
    }
    text.resize(n);
    return text;
}

}  // namespace x11test
