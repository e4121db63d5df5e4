// A compositor that is named and takes the connection, but does not answer
// or closes it, is a failure within the connection's 1 s: never the store,
// where no application would see the text.  Where nothing listens, or
// nothing is named, the store stays the clipboard.
#include "wayland_fixture.h"

#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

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

// A listening socket at path whose every connection a thread of its own
// hands to serve, until the end of the scope; a connection serve keeps
// (true) stays open until then.
class Server {
public:
    Server(int listener, std::function<bool(int)> serve) : listener_(listener)
    {
        EXPECT_EQ(pipe(stop_), 0);
        thread_ = std::thread([this, serve] {
            struct pollfd pfd[2] = {{listener_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
            while (poll(pfd, 2, -1) > 0 && pfd[1].revents == 0) {
                int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0 && serve(fd))
                    held_.push_back(fd);
                else if (fd >= 0)
                    close(fd);
            }
        });
    }
    ~Server()
    {
        EXPECT_EQ(write(stop_[1], "", 1), 1);
        thread_.join();
        for (int fd : held_)
            close(fd);
        close(stop_[0]);
        close(stop_[1]);
        close(listener_);
    }

private:
    int listener_;
    int stop_[2] = {-1, -1};
    std::vector<int> held_;
    std::thread thread_;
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
    Server closer(Bound(path, true), [](int) { return false; });
    ExpectNamedDesktopFails("a socket that closes", {{"WAYLAND_DISPLAY", path}},
                            "Wayland compositor " + path + " closed the connection)", 1.9);
}

// A socket whose server answers with what is not the protocol (a message
// of a size no message can have, then bytes that mean nothing): the
// failure says so, at once, without waiting out the second.
TEST_F(NamedCompositorTest, SocketThatSpeaksSomethingElse)
{
    const std::string path = dir.file("babbling");
    Server babbler(Bound(path, true), [](int fd) {
        static const char junk[] = "\x01\0\0\0\xff\xff\xff\xffnot wayland at all";
        return write(fd, junk, sizeof junk) > 0;
    });
    ExpectNamedDesktopFails("a socket that babbles", {{"WAYLAND_DISPLAY", path}},
                            "Wayland compositor " + path +
                                " sent what is not the Wayland protocol)",
                            0.9);
}

// Moves what one side sends to the other, the descriptors that come with
// it too; false when a side has closed.
bool Forward(int from, int to)
{
    char bytes[64 * 1024];
    union {
        char buf[CMSG_SPACE(sizeof(int) * 28)];
        struct cmsghdr align;
    } control;
    struct iovec iov = {bytes, sizeof bytes};
    struct msghdr msg = {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.buf;
    msg.msg_controllen = sizeof control.buf;
    ssize_t n = recvmsg(from, &msg, MSG_CMSG_CLOEXEC);
    if (n <= 0)
        return false;
    struct iovec out = {bytes, static_cast<size_t>(n)};
    msg.msg_iov = &out;
    if (msg.msg_controllen == 0)
        msg.msg_control = nullptr;
    bool sent = sendmsg(to, &msg, MSG_NOSIGNAL) == n;
    for (struct cmsghdr *cmsg = CMSG_FIRSTHDR(&msg); cmsg != nullptr; cmsg = CMSG_NXTHDR(&msg, cmsg)) {
        const int *fds = reinterpret_cast<const int *>(CMSG_DATA(cmsg));
        for (size_t i = 0; i < (cmsg->cmsg_len - CMSG_LEN(0)) / sizeof(int); i++)
            close(fds[i]);
    }
    return sent;
}

// bordex receives another client's text itself and hands it to its reader,
// which then needs no connection of its own: through a socket that passes
// the first connection on to the compositor and leaves every later one
// unanswered, the read gives the owner's text, never the store's.
TEST_F(NamedCompositorTest, ReaderNeedsNoConnectionOfItsOwn)
{
    ASSERT_TRUE(Write("ours, stored"));
    Background owner = StartOwner("theirs");
    const std::string path = dir.file("passes-one");
    int listener = Bound(path, true);
    int stop[2];
    ASSERT_EQ(pipe(stop), 0);
    std::thread proxy([&] {
        std::vector<int> held;
        int client = -1, upstream = -1;
        for (;;) {
            struct pollfd pfd[4] = {{stop[0], POLLIN, 0}, {listener, POLLIN, 0},
                                    {client, POLLIN, 0}, {upstream, POLLIN, 0}};
            if (poll(pfd, 4, -1) <= 0 || pfd[0].revents != 0)
                break;
            if (pfd[1].revents != 0) {
                int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0 && client < 0) {
                    client = fd;
                    upstream = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
                    struct sockaddr_un addr = {};
                    addr.sun_family = AF_UNIX;
                    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socketPath.c_str());
                    connect(upstream, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr);
                } else if (fd >= 0) {
                    held.push_back(fd);
                }
            }
            if ((pfd[2].revents != 0 && !Forward(client, upstream)) ||
                (pfd[3].revents != 0 && !Forward(upstream, client))) {
                close(client);
                close(upstream);
                client = upstream = -1;
            }
        }
        for (int fd : held)
            close(fd);
        if (client >= 0) {
            close(client);
            close(upstream);
        }
    });
    Result read = Bordex({"-r"}, "", {{"WAYLAND_DISPLAY", path}}, 30);
    EXPECT_EQ(read.status, 0) << read.err;
    EXPECT_EQ(read.out, "theirs");
    ASSERT_EQ(write(stop[1], "", 1), 1);
    proxy.join();
    close(stop[0]);
    close(stop[1]);
    close(listener);
    Stop(owner);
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
