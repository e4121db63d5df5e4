// The bounds of a read from another Wayland client, and the server's
// transfers when it stops serving: owners of the test's own (a client
// in this process that answers every request as the test says) against
// bordex, and a slow reader of bordexsel while another client takes the
// selection or the compositor ends.
#include "wayland_fixture.h"

#include "same_bytes.h"
#include "wl_internal.h"

#include <atomic>
#include <csignal>
#include <cstring>
#include <functional>
#include <optional>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace wltest {
namespace {

// The largest text a read takes from another client: what the helper's
// 64 MiB object holds with its NUL.
const size_t kReadBound = 64 * 1024 * 1024 - 1;

// A client of the test's own that owns the selection (as
// text/plain;charset=utf-8) and answers every request with answer(fd),
// from a thread of its own, until it is destroyed.
class TestOwner {
public:
    using Answer = std::function<void(int fd, const std::atomic<bool> &stop)>;

    TestOwner(const std::string &socket, Answer answer) : answer_(std::move(answer))
    {
        static const wl::SourceListener listener = {OnSend, OnCancelled};
        if (!wl::Connect(socket.c_str(), wl::NowMs() + 5000, &comp_))
            return;
        source_ = wl::CreateSource(&comp_, &listener, this);
        wl::OfferType(source_, "text/plain;charset=utf-8");
        wl::SetSelection(&comp_, source_);
        owns_ = wl::Roundtrip(&comp_, wl::NowMs() + 5000);
        thread_ = std::thread([this] {
            while (!stop_ && wl::PollAndDispatch(&comp_, nullptr, 0, wl::NowMs() + 100)) {
            }
        });
    }
    ~TestOwner()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        if (source_ != nullptr)
            wl::WireDestroy(source_);
        if (comp_.pDisplay != nullptr)
            wl::Disconnect(&comp_);
    }
    bool Owns() const { return owns_; }

private:
    static void OnSend(void *pv, wl::Proxy *, const char *, int32_t fd)
    {
        auto *self = static_cast<TestOwner *>(pv);
        self->answer_(fd, self->stop_);
        close(fd);
    }
    static void OnCancelled(void *, wl::Proxy *) {}

    Answer answer_;
    wl::Compositor comp_{};
    wl::Proxy *source_ = nullptr;
    bool owns_ = false;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The byte at offset i of the owners' texts.
char PatternAt(size_t i) { return static_cast<char>('a' + i % 23); }

// Writes the pattern from offset 0 to fd until limit bytes are written or
// the reader has gone; the count written.
size_t WritePattern(int fd, size_t limit, const std::atomic<bool> &stop)
{
    static std::string block;
    if (block.empty())
        for (size_t i = 0; i < 23 * 4096; i++)
            block += PatternAt(i);
    size_t done = 0;
    while (done < limit && !stop) {
        size_t n = std::min(limit - done, block.size());
        ssize_t written = write(fd, block.data(), n);   // the block starts at a multiple of 23
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            break;
        done += static_cast<size_t>(written);
        if (static_cast<size_t>(written) < n)
            break;     // keep every write at a multiple of 23 bytes
    }
    return done;
}

class WaylandBoundsTest : public WaylandTest {
protected:
    void SetUp() override
    {
        WaylandTest::SetUp();
        // The owners write into pipes whose readers may go.
        previous = signal(SIGPIPE, SIG_IGN);
    }
    void TearDown() override
    {
        signal(SIGPIPE, previous);
        WaylandTest::TearDown();
    }
    sighandler_t previous = SIG_DFL;
};

// A text of exactly the bound is read; one byte more is refused while it
// is received, before the helper's object is touched (the trace of the
// test build shows whether the helper got as far as DosSetMem).
TEST_F(WaylandBoundsTest, ReadStopsAtTheBound)
{
    for (size_t size : {kReadBound, kReadBound + 1}) {
        TestOwner owner(socketPath, [size](int fd, const std::atomic<bool> &stop) {
            WritePattern(fd, size, stop);
        });
        ASSERT_TRUE(owner.Owns());
        const std::string trace = dir.file("trace " + std::to_string(size));
        Result read = Run({FAULTY_BORDEX_BIN, "-r"}, "", {{"OS2_TRACE", trace}}, 120);
        const bool committed = testsupport::ReadFile(trace).find("bordexpm DosSetMem") !=
                               std::string::npos;
        if (size == kReadBound) {
            EXPECT_EQ(read.status, 0) << read.err;
            ASSERT_EQ(read.out.size(), size);
            bool same = true;
            for (size_t i = 0; i < size && same; i += 4099)
                same = read.out[i] == PatternAt(i);
            EXPECT_TRUE(same) << "not the owner's text";
            EXPECT_TRUE(committed) << "the trace does not show the helper's commit";
        } else {
            EXPECT_EQ(read.status, 8);
            EXPECT_EQ(read.err, std::string(FAULTY_BORDEX_BIN) +
                                    ": bordexpm.exe: an error occured\r\n");
            EXPECT_FALSE(committed) << "a text over the bound was received to its end";
        }
    }
}

// An owner with no end to its text: the read stops at the bound, having
// taken little more than the bound (a pipe's worth), and fails.
TEST_F(WaylandBoundsTest, EndlessTextStopsAtTheBound)
{
    std::atomic<size_t> taken{0};
    // Without a bound the read would go on for ever; the owner ends at
    // twice the bound so that a broken test ends too.
    TestOwner owner(socketPath, [&taken](int fd, const std::atomic<bool> &stop) {
        taken = WritePattern(fd, 2 * kReadBound, stop);
    });
    ASSERT_TRUE(owner.Owns());
    Result read;
    double seconds = Seconds([&] { read = Bordex({"-r"}, "", {}, 120); });
    EXPECT_EQ(read.status, 8);
    EXPECT_EQ(read.err, BordexPath() + ": bordexpm.exe: an error occured\r\n");
    EXPECT_EQ(read.out, "");
    EXPECT_TRUE(WaitFor([&] { return taken > 0; }, 10));
    EXPECT_LE(taken, kReadBound + 4 * 1024 * 1024) << "the reader took more than the bound";
    EXPECT_LT(seconds, 60);
}

// An owner that sends a byte every 1.5 s keeps within the step's 2 s, but
// not within the whole transfer's 10 s (and 1 s per 256 KiB): the read
// fails after about 10 s.  Without that bound it would take the owner's
// 20 bytes after 30 s.
TEST_F(WaylandBoundsTest, TricklingOwnerFailsAtTheWholeTransferBound)
{
    TestOwner owner(socketPath, [](int fd, const std::atomic<bool> &stop) {
        for (int i = 0; i < 20 && !stop; i++) {
            if (write(fd, "t", 1) != 1)
                return;
            for (int wait = 0; wait < 15 && !stop; wait++)
                usleep(100 * 1000);
        }
    });
    ASSERT_TRUE(owner.Owns());
    Result read;
    double seconds = Seconds([&] { read = Bordex({"-r"}, "", {}, 60); });
    EXPECT_EQ(read.status, 8) << read.out;
    EXPECT_EQ(read.err, BordexPath() + ": bordexpm.exe: an error occured\r\n");
    EXPECT_GT(seconds, 9.5);
    EXPECT_LT(seconds, 16) << "10 s for the transfer, with room for a loaded machine";
}

// The writing client gets its end of the pipe blocking, as from any other
// client: a writer that takes every short write or EAGAIN for the end
// delivers all of a text larger than the pipe holds.
TEST_F(WaylandBoundsTest, WriterGetsABlockingPipe)
{
    const std::string text = LargeText(6 * 1000 * 1000);
    TestOwner owner(socketPath, [&text](int fd, const std::atomic<bool> &) {
        // One write: on a blocking pipe it returns when all is written.
        (void) !write(fd, text.data(), text.size());
    });
    ASSERT_TRUE(owner.Owns());
    Result read = Bordex({"-r"}, "", {}, 60);
    EXPECT_EQ(read.status, 0) << read.err;
    EXPECT_TRUE(testsupport::SameBytes(read.out, text));
}

// A slow reader of a large text from bordexsel gets every byte when the
// server stops serving meanwhile: another client takes the selection (the
// source is cancelled), or the compositor goes away.  The pipe needs
// neither, and the server ends once it has written it.
TEST_F(WaylandBoundsTest, ServerFinishesItsTransfersWhenItStopsServing)
{
    const std::string text = LargeText(16 * 1000 * 1000);
    const struct {
        const char *what;
        bool compositorGoes;
    } cases[] = {{"the selection taken", false}, {"the compositor gone", true}};
    for (const auto &c : cases) {
        ASSERT_TRUE(Write(text)) << c.what;
        std::vector<pid_t> servers = Servers();
        ASSERT_EQ(servers.size(), 1u) << c.what;

        wl::Compositor comp;
        ASSERT_TRUE(wl::Connect(socketPath.c_str(), wl::NowMs() + 5000, &comp)) << c.what;
        ASSERT_NE(comp.pSeat->pSelection, nullptr) << c.what;
        int pipe[2];
        ASSERT_EQ(pipe2(pipe, O_CLOEXEC), 0);
        wl::Receive(comp.pSeat->pSelection, "text/plain;charset=utf-8", pipe[1]);
        ASSERT_TRUE(wl::Flush(&comp, wl::NowMs() + 5000)) << c.what;
        close(pipe[1]);

        std::string received;
        char buffer[64 * 1024];
        struct pollfd pfd = {pipe[0], POLLIN, 0};
        ASSERT_EQ(poll(&pfd, 1, 10000), 1) << c.what << ": the server wrote nothing";
        ssize_t n = read(pipe[0], buffer, sizeof buffer);
        ASSERT_GT(n, 0) << c.what;
        received.append(buffer, static_cast<size_t>(n));

        std::optional<TestOwner> taker;
        if (c.compositorGoes) {
            StopCompositor();
        } else {
            taker.emplace(socketPath, [](int, const std::atomic<bool> &) {});
            EXPECT_TRUE(taker->Owns()) << c.what;
        }
        wl::Disconnect(&comp);
        // Slow: the server has long noticed that it serves no more.
        usleep(500 * 1000);
        while (poll(&pfd, 1, 20000) == 1 && (n = read(pipe[0], buffer, sizeof buffer)) > 0)
            received.append(buffer, static_cast<size_t>(n));
        close(pipe[0]);
        EXPECT_TRUE(testsupport::SameBytes(received, text)) << c.what;
        EXPECT_TRUE(WaitFor([&] { return !IsRunning(servers[0]); }, 10))
            << c.what << ": the server outlived its transfers";
    }
}

}  // namespace
}  // namespace wltest
