// A display that is named and takes the connection, but refuses it or does
// not answer, is a failure within the connection's 1 s: never the store,
// where no application would see the text.  Where nothing listens the
// store stays the clipboard (fallback_test.cpp).
#include "x11_fixture.h"

#include <csignal>
#include <cstring>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace x11test {
namespace {

class NamedDisplayTest : public X11Test {};

// An authority file with one MIT cookie for any display.
std::string Authority(const std::string &cookie)
{
    auto counted = [](const std::string &field) {
        return std::string{static_cast<char>(field.size() >> 8),
                           static_cast<char>(field.size() & 0xff)} + field;
    };
    return std::string("\xff\xff", 2) + counted("") + counted("") +
           counted("MIT-MAGIC-COOKIE-1") + counted(cookie);
}

// Listens on the abstract socket of display number n (where xcb looks
// first) and never answers; -1 when that display is taken.
int ListenAsDisplay(int n)
{
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    int cch = snprintf(addr.sun_path + 1, sizeof addr.sun_path - 1, "/tmp/.X11-unix/X%d", n);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (access(addr.sun_path + 1, F_OK) == 0 ||
        bind(fd, reinterpret_cast<struct sockaddr *>(&addr),
             static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + 1 + cch)) != 0 ||
        listen(fd, 16) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

TEST_F(NamedDisplayTest, DisplayThatRefusesTheConnection)
{
    const std::string authority = dir.file("authority");
    testsupport::WriteFile(authority, Authority(std::string(16, '\x5a')));
    std::optional<testsupport::Child> guarded;
    std::string guardedDisplay;
    ASSERT_TRUE(testsupport::StartXvfb(&guarded, &guardedDisplay, {"-auth", authority}));
    // SIGTERM lets it remove its socket and lock file, whatever the test's
    // outcome.
    struct Ender {
        std::optional<testsupport::Child> &xvfb;
        ~Ender()
        {
            xvfb->Kill(SIGTERM);
            xvfb->Wait(10);
        }
    } ender{guarded};
    const std::string lock = "/tmp/.X" + guardedDisplay.substr(1) + "-lock";
    // Without the cookie: refused, with the server's reason.
    ExpectNamedDesktopFails("no cookie",
                            {{"DISPLAY", guardedDisplay}, {"XAUTHORITY", dir.file("none")}},
                            "X display " + guardedDisplay + " refused the connection: ", 1.9);
    // With it, the display serves the clipboard.
    const std::string cookies = dir.file("cookies");
    testsupport::WriteFile(cookies, Authority(std::string(16, '\x5a')));
    Result write = Bordex({"-w"}, "with the cookie",
                          {{"DISPLAY", guardedDisplay}, {"XAUTHORITY", cookies}});
    EXPECT_EQ(write.status, 0) << write.err;
    Result read = Bordex({"-r"}, "", {{"DISPLAY", guardedDisplay}, {"XAUTHORITY", cookies}});
    EXPECT_EQ(read.out, "with the cookie") << read.err;
    for (pid_t server : Servers())
        kill(server, SIGTERM);
    EXPECT_TRUE(WaitFor([&] { return Servers().empty(); }, 10));
    guarded->Kill(SIGTERM);
    guarded->Wait(10);
    EXPECT_NE(access(lock.c_str(), F_OK), 0) << "the display left " << lock;
}

TEST_F(NamedDisplayTest, DisplayThatDoesNotAnswer)
{
    FreezeDisplay();
    ExpectNamedDesktopFails("a stopped display", {},
                            "X display " + display + " did not answer within 1 s)", 1.9);
    ThawDisplay();
    EXPECT_EQ(ClipboardOwner(), static_cast<xcb_window_t>(XCB_NONE));
}

TEST_F(NamedDisplayTest, SocketThatTakesTheConnectionAndNeverAnswers)
{
    int listener = -1;
    int n = 4000 + getpid() % 1000;
    for (int tries = 0; tries < 100 && (listener = ListenAsDisplay(n)) < 0; tries++)
        n++;
    ASSERT_GE(listener, 0) << "no free display number";
    const std::string name = ":" + std::to_string(n);
    ExpectNamedDesktopFails("a deaf socket", {{"DISPLAY", name}},
                            "X display " + name + " did not answer within 1 s)", 1.9);
    close(listener);
}

}  // namespace
}  // namespace x11test
