// Without a display that answers, the clipboard is the desktop's private
// store, exactly as without the bridge.
#include "x11_fixture.h"

#include <cstring>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace x11test {
namespace {

class FallbackTest : public X11Test {
protected:
    // The store is the clipboard, and nothing reaches the display.
    void ExpectPrivateStore(const std::string &name, const Env &env)
    {
        X11Test::ExpectPrivateStore(name, env);
        if (!frozen) {
            EXPECT_EQ(ClipboardOwner(), static_cast<xcb_window_t>(XCB_NONE)) << name;
        }
    }
};

TEST_F(FallbackTest, NoDisplayOrSwitchedOff)
{
    ExpectPrivateStore("no DISPLAY", {{"DISPLAY", "<unset>"}});
    ExpectPrivateStore("empty DISPLAY", {{"DISPLAY", ""}});
    for (const char *off : {"off", "0", "no", "false", "OFF", "False"})
        ExpectPrivateStore(std::string("BORDEX_X11=") + off, {{"BORDEX_X11", off}});
}

TEST_F(FallbackTest, SwitchWithAnyOtherValueUsesTheDisplay)
{
    for (const char *on : {"on", "1", "yes", ""}) {
        Result write = Bordex({"-w"}, on, {{"BORDEX_X11", on}});
        EXPECT_EQ(write.status, 0) << write.err;
        EXPECT_EQ(PeerRead("xclip").out, on) << "BORDEX_X11=" << on;
    }
}

// A display's socket that nobody listens on, as an X server that was
// killed leaves it: bound, never listening, so a connection is refused.
// The display's lock file is held meanwhile (with this process's id, as a
// server's), so that no X server starting now takes the number; both go
// with it.
class LeftSocket {
public:
    LeftSocket()
    {
        for (int n = 4000 + getpid() % 1000, tries = 0; tries < 100 && number_ < 0; n++, tries++) {
            const std::string lock = "/tmp/.X" + std::to_string(n) + "-lock";
            const std::string path = "/tmp/.X11-unix/X" + std::to_string(n);
            int fd = open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            if (fd < 0)
                continue;
            char pid[16];
            int cch = snprintf(pid, sizeof pid, "%10d\n", static_cast<int>(getpid()));
            bool written = write(fd, pid, static_cast<size_t>(cch)) == cch;
            close(fd);
            if (written && Bind(path)) {
                number_ = n;
                lock_ = lock;
                path_ = path;
            } else {
                unlink(lock.c_str());
            }
        }
    }
    ~LeftSocket()
    {
        if (number_ < 0)
            return;
        close(fd_);
        unlink(path_.c_str());
        unlink(lock_.c_str());
    }
    bool Made() const { return number_ >= 0; }
    std::string Display() const { return ":" + std::to_string(number_); }

private:
    // Binds a socket at path, which must not be there yet.
    bool Bind(const std::string &path)
    {
        struct sockaddr_un addr;
        memset(&addr, 0, sizeof addr);
        addr.sun_family = AF_UNIX;
        snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0 || bind(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) != 0) {
            if (fd >= 0)
                close(fd);
            return false;
        }
        fd_ = fd;
        return true;
    }

    int number_ = -1;
    int fd_ = -1;
    std::string lock_, path_;
};

// Nothing listens where the display is named: the desktop is gone, and
// the store is the clipboard, whether no socket is there at all or one
// refuses the connection.  (A display that takes the connection and then
// refuses or does not answer is a failure: named_test.cpp.)
TEST_F(FallbackTest, UnreachableDisplay)
{
    ExpectPrivateStore("display nobody serves", {{"DISPLAY", ":4093"}});
    LeftSocket left;
    ASSERT_TRUE(left.Made()) << "no free display number";
    ExpectPrivateStore("a socket left behind", {{"DISPLAY", left.Display()}});
}

}  // namespace
}  // namespace x11test
