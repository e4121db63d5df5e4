// A compositor that is named and takes the connection, but does not answer
// or closes it, is a failure within the connection's 1 s: never the store,
// where no application would see the text.  Where nothing listens, or
// nothing is named, the store stays the clipboard.
#include "wayland_fixture.h"

#include <cstdlib>
#include <cstring>
#include <thread>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace wltest {
namespace {

class NamedCompositorTest : public WaylandTest {
protected:
    // A socket bound at path; listening when asked to.
    int Bound(const std::string &path, bool listening)
    {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_un addr;
        memset(&addr, 0, sizeof addr);
        addr.sun_family = AF_UNIX;
        snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        EXPECT_EQ(bind(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr), 0);
        if (listening) {
            EXPECT_EQ(listen(fd, 64), 0);
        }
        return fd;
    }
};

TEST_F(NamedCompositorTest, CompositorThatDoesNotAnswer)
{
    FreezeCompositor();
    ExpectNamedDesktopFails("a stopped compositor", {},
                            "Wayland compositor " + socketPath + " did not answer within 1 s)",
                            1.9);
    ThawCompositor();
    EXPECT_TRUE(SelectionTypes().empty());
}

TEST_F(NamedCompositorTest, SocketThatTakesTheConnectionAndNeverAnswers)
{
    const std::string path = dir.file("deaf");
    int listener = Bound(path, true);
    ExpectNamedDesktopFails("a deaf socket", {{"WAYLAND_DISPLAY", path}},
                            "Wayland compositor " + path + " did not answer within 1 s)", 1.9);
    close(listener);
}

TEST_F(NamedCompositorTest, SocketThatClosesTheConnection)
{
    const std::string path = dir.file("closing");
    int listener = Bound(path, true);
    int stop[2];
    ASSERT_EQ(pipe(stop), 0);
    std::thread closer([&] {
        struct pollfd pfd[2] = {{listener, POLLIN, 0}, {stop[0], POLLIN, 0}};
        while (poll(pfd, 2, -1) > 0 && pfd[1].revents == 0) {
            int fd = accept(listener, nullptr, nullptr);
            if (fd >= 0)
                close(fd);
        }
    });
    ExpectNamedDesktopFails("a socket that closes", {{"WAYLAND_DISPLAY", path}},
                            "Wayland compositor " + path + " closed the connection)", 1.9);
    ASSERT_EQ(write(stop[1], "", 1), 1);
    closer.join();
    close(stop[0]);
    close(stop[1]);
    close(listener);
}

// Nothing listens where the compositor is named (no socket, or one that
// refuses at connect), or the name is empty: the store is the clipboard,
// also with a display named besides, whose server stops it from being used
// only when it answers (here it does not exist).
TEST_F(NamedCompositorTest, NothingListensOrNothingNamed)
{
    const std::string refusing = dir.file("refusing");
    int bound = Bound(refusing, false);
    ExpectPrivateStore("a socket that refuses at connect", {{"WAYLAND_DISPLAY", refusing}});
    ExpectPrivateStore("no socket", {{"WAYLAND_DISPLAY", dir.file("nobody")}});
    ExpectPrivateStore("an empty name", {{"WAYLAND_DISPLAY", ""}});
    close(bound);
}

}  // namespace
}  // namespace wltest
