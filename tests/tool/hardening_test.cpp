// bordex and bordexpm as a hostile or unlucky user meets them: signal state
// and descriptor limits inherited from the shell, a store edited by hand,
// a forged object variable, a relative desktop, texts too large to come
// back, and a real (cooked) terminal.
#include "tool_fixture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <sstream>

#include "same_bytes.h"
#include "store_file.h"

namespace tooltest {
namespace {

using testsupport::Printable;
using testsupport::StoreFile;

const char kBash[] = "/bin/bash";

class HardeningTest : public ToolTest {
protected:
    // bordex ARGS run by bash after SETUP (a command such as `ulimit -n 6`
    // or `trap '' CHLD`), which then execs it in its own place.
    Result BordexAfter(const std::string &setup, std::vector<std::string> args,
                       std::vector<std::pair<std::string, std::string>> env = {})
    {
        Invocation how;
        how.input = "input";
        how.program = kBash;
        how.args = {"-c", setup + "; exec \"$0\" \"$@\"", BordexPath()};
        how.args.insert(how.args.end(), args.begin(), args.end());
        how.env = env;
        return Bordex(how);
    }

    // Puts a store file in place by hand, as an editor could.
    void CraftStore(const StoreFile &file)
    {
        Clipctl({"empty"});
        testsupport::WriteFile(desktop + "/clipboard/fmt-" + std::to_string(file.format),
                               testsupport::StoreFileBytes(file));
    }

    std::string StoreBytes()
    {
        return testsupport::ReadFile(desktop + "/clipboard/fmt-1");
    }

    // A command processor script for -x; $ARGS_OUT names a file for it.
    std::string Processor(const std::string &body)
    {
        std::string path = dir.file("proc");
        testsupport::WriteFile(path, "#!/bin/sh\n" + body + "\n");
        chmod(path.c_str(), 0755);
        return path;
    }

    void SetUp() override
    {
        ASSERT_EQ(access(kBash, X_OK), 0) << "these tests start bordex through bash";
    }
};

// `trap '' CHLD` in a shell leaves SIGCHLD ignored for the programs it
// starts; the helper's and the command's results still arrive, and the
// command starts with every signal at its default.
TEST_F(HardeningTest, WorksWithTheChildSignalIgnored)
{
    SetClip("clipboard text");
    Result r = BordexAfter("trap '' CHLD HUP USR1", {"-r"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "clipboard text");

    std::string proc = Processor("grep -E '^Sig(Blk|Ign)' /proc/self/status > \"$ARGS_OUT\"\nexit 7");
    r = BordexAfter("trap '' CHLD HUP USR1", {"-x"},
                    {{"COMSPEC", proc}, {"ARGS_OUT", dir.file("signals")}});
    EXPECT_EQ(r.status, 7) << r.err;
    unsigned long long blocked = ~0ull, ignored = ~0ull;
    std::string status = testsupport::ReadFile(dir.file("signals"));
    ASSERT_EQ(sscanf(status.c_str(), "SigBlk: %llx SigIgn: %llx", &blocked, &ignored), 2)
        << status;
    EXPECT_EQ(blocked, 0u);
    // glibc's spawn leaves its own two signals (32 and 33) ignored; no
    // program can use them.
    EXPECT_EQ(ignored & ~0x180000000ull, 0u) << "ignored: " << std::hex << ignored;
    ExpectNothingLeftBehind();
}

// Text stored by handle cannot be exchanged: the tool says so, and the
// helper, started by hand on such a store, fails quietly.
TEST_F(HardeningTest, TextStoredByHandleIsRefused)
{
    StoreFile file;
    file.info = 0x200;
    file.handle = 0x41414141;
    CraftStore(file);
    const std::string before = StoreBytes();

    for (const char *letter : {"-r", "-a", "-x"}) {
        Result r = Bordex({letter}, "input");
        EXPECT_EQ(r.status, 8) << letter;
        EXPECT_EQ(r.err, ErrorLine(BordexPath(),
                                   "clipboard text has an unsupported format "
                                   "(format information 0x0200)")) << letter;
    }
    testsupport::Run run;
    run.argv = {BordexpmPath(), "134217728;2048;5;0"};
    run.setenv = baseEnv;
    Result helper = testsupport::RunProgram(run);
    EXPECT_EQ(helper.status, 8) << "signal " << helper.signal;
    EXPECT_TRUE(StoreBytes() == before) << "the store changed";
}

// A header whose size is smaller than its file: only the declared bytes are
// the text.  One whose size is beyond its file: a damaged store, reported
// as a failure of the format query, the store left alone.
TEST_F(HardeningTest, AStoreHeaderThatLiesIsNotBelieved)
{
    StoreFile file;
    file.declared = 5;
    file.data = "0123456789abcde";
    CraftStore(file);
    Result r = Bordex({"-r"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "01234");

    file.declared = 300 << 20;
    file.data = "only this";
    CraftStore(file);
    const std::string before = StoreBytes();
    for (const char *letter : {"-r", "-a", "-p", "-x"}) {
        r = Bordex({letter}, "input");
        EXPECT_EQ(r.status, 8) << letter;
        EXPECT_EQ(r.err, ErrorLine(BordexPath(), "error 13 on WinQueryClipbrdFmtInfo")) << letter;
        EXPECT_TRUE(StoreBytes() == before) << letter << ": the store changed";
    }
    ExpectNothingLeftBehind();
}

// Running out of descriptors is a failure, not an empty clipboard.  With
// only the standard handles open, six descriptors hold them and the
// desktop's three, and none is left for the store.
TEST_F(HardeningTest, OutOfDescriptorsIsNoEmptyClipboard)
{
    const std::string onlyStandardHandles =
        "for f in /proc/$$/fd/*; do n=${f##*/}; "
        "if [ \"$n\" -gt 2 ]; then eval \"exec $n>&-\"; fi; done; ulimit -n 6";
#ifdef __SANITIZE_ADDRESS__
    // The leak check at exit needs descriptors of its own.
    const std::vector<std::pair<std::string, std::string>> env = {{"ASAN_OPTIONS", "detect_leaks=0"}};
#else
    const std::vector<std::pair<std::string, std::string>> env;
#endif
    SetClip("text");
    for (const char *letter : {"-r", "-a"}) {
        Result r = BordexAfter(onlyStandardHandles, {letter}, env);
        EXPECT_EQ(r.status, 8) << letter;
        EXPECT_EQ(r.err, ErrorLine(BordexPath(), "error 4 on WinQueryClipbrdFmtInfo")) << letter;
    }
    EXPECT_EQ(ClipText(), "text");
}

// The helper maps only an object its parent's layer made, within the
// arena: a forged variable naming any other open file gets nothing mapped,
// and the file stays as it was.
TEST_F(HardeningTest, TheHelperRefusesAForgedObject)
{
    SetClip("clipboard text that must not leak");
    const std::string victim = dir.file("victim.txt");
    const std::string original(8192, 'v');
    char parent[32];
    snprintf(parent, sizeof parent, "%lx", static_cast<unsigned long>(getpid()));

    for (const char *base : {"8000000", "30000000"}) {
        testsupport::WriteFile(victim, original);
        testsupport::Run run;
        run.argv = {kBash, "-c", "exec 5<>\"$VICTIM\"; exec \"$0\" \"$@\"", BordexpmPath(),
                    std::to_string(std::stoul(base, nullptr, 16)) + ";" +
                        std::to_string(std::stoul(base, nullptr, 16) >> 16) + ";5;0"};
        run.setenv = baseEnv;
        run.setenv.emplace_back("VICTIM", victim);
        run.setenv.emplace_back("OS2API_SHARED", std::string(parent) + ":" + base + ",2000,5,3");
        Result r = testsupport::RunProgram(run);
        EXPECT_EQ(r.status, 8) << base;
        EXPECT_TRUE(testsupport::ReadFile(victim) == original)
            << base << ": the file became " << Printable(testsupport::ReadFile(victim));
    }
}

// Pipes this process hands on to every program it starts (from whoever
// started the tests), as "pipe:[inode]".
std::set<std::string> InheritedPipes()
{
    std::set<std::string> pipes;
    for (int fd = 3; fd < 1024; fd++) {
        char link[64];
        ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), link, sizeof link - 1);
        std::string target(link, n > 0 ? static_cast<size_t>(n) : 0);
        if (target.rfind("pipe:", 0) == 0 && fcntl(fd, F_GETFD) == 0)
            pipes.insert(target);
    }
    return pipes;
}

// The command run by -x, and whatever it starts, has no handle of the
// fetch that went before it.
TEST_F(HardeningTest, TheCommandGetsNoHandleOfTheFetch)
{
    const std::set<std::string> fromOutside = InheritedPipes();
    SetClip("the command");
    std::string proc = Processor("exec ls -l /proc/self/fd > \"$ARGS_OUT\"");
    for (const char *letter : {"-x", "-xe"}) {
        Invocation how;
        how.args = {letter};
        how.env = {{"COMSPEC", proc}, {"ARGS_OUT", dir.file("fds")}};
        Result r = Bordex(how);
        ASSERT_EQ(r.status, 0) << r.err;

        std::istringstream listing(testsupport::ReadFile(dir.file("fds")));
        std::string line;
        int lines = 0;
        while (std::getline(listing, line)) {
            size_t arrow = line.find(" -> ");
            if (arrow == std::string::npos)
                continue;
            lines++;
            size_t name = line.rfind(' ', arrow - 1) + 1;
            int fd = std::stoi(line.substr(name, arrow - name));
            std::string target = line.substr(arrow + 4);
            if (fd > 2 && target.rfind("pipe:", 0) == 0) {
                EXPECT_TRUE(fromOutside.count(target)) << letter << ": " << line;
            }
        }
        EXPECT_GE(lines, 3) << "no listing of the command's descriptors";
    }
}

// An append or prepend that a fetch could never bring back is refused
// before anything reaches the clipboard; one that fits exactly is done.
TEST_F(HardeningTest, AppendOrPrependBeyondWhatAFetchReturnsIsRefused)
{
    const size_t kFetchable = 64 * 1024 * 1024;   // the helper's object, NUL included
    const std::string text(40 * 1024 * 1024 - 1, 'c');
    const std::string fits(kFetchable - text.size() - 1, 'i');
    SetClip(text);

    for (const char *letter : {"-a", "-p"}) {
        Invocation how;
        how.args = {letter};
        how.in = Handle::File;
        how.input = fits + "i";
        Result r = Bordex(how);
        EXPECT_EQ(r.status, 8) << letter;
        EXPECT_EQ(r.err, ErrorLine(BordexPath(),
                                   "clipboard text would be 67108865 bytes with its NUL, "
                                   "more than the 67108864 that can be read back"))
            << letter;
        std::optional<std::string> stored = StoredText();
        ASSERT_TRUE(stored);
        EXPECT_TRUE(testsupport::SameBytes(*stored, text)) << letter << ": the clipboard changed";
        ExpectNothingLeftBehind();
    }

    Invocation how;
    how.args = {"-a"};
    how.in = Handle::File;
    how.input = fits;
    Result r = Bordex(how);
    ASSERT_EQ(r.status, 0) << r.err;
    std::optional<std::string> stored = StoredText();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->size(), kFetchable);
    EXPECT_TRUE(testsupport::SameBytes(*stored, text + fits + '\0'));

    Invocation read;
    read.args = {"-r"};
    read.out = Handle::File;
    r = Bordex(read);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.size(), kFetchable - 1) << "what was stored cannot be read back";
}

// A desktop named by a relative path would lie wherever the current
// directory is; it is refused like an unsafe one, and nothing is made.
TEST_F(HardeningTest, ARelativeDesktopIsRefused)
{
    std::string cwd = dir.file("cwd");
    mkdir(cwd.c_str(), 0700);
    for (const char *path : {"desktop", "./desktop", "a/b", "."}) {
        Invocation how;
        how.args = {"-w"};
        how.input = "text";
        how.cwd = cwd;
        how.env = {{"BORDEX_DESKTOP", path}};
        Result r = Bordex(how);
        EXPECT_EQ(r.status, 8) << path;
        EXPECT_EQ(r.err, ErrorLine(BordexPath(), "error on WiniInitialize")) << path;
    }
    struct stat st;
    EXPECT_NE(stat((cwd + "/desktop").c_str(), &st), 0);
    EXPECT_NE(stat((cwd + "/a").c_str(), &st), 0);
    EXPECT_NE(stat((cwd + "/clipboard").c_str(), &st), 0);
}

// At a real terminal the line discipline edits what is typed: Ctrl-D ends
// the input (a read of nothing); a Ctrl-Z reaches bordex only typed
// literally (Ctrl-V Ctrl-Z), and then ends the input.
TEST_F(HardeningTest, CookedTerminalInput)
{
    struct Case {
        std::string typed, text;
    } cases[] = {
        {"line\n\x04", "line\n"},
        {"two\nlines\x04\x04", "two\nlines"},
        {"abc\x16\x1a" "rest of line\n", "abc"},
        {"\x16\x1a\n", ""},
    };
    for (const Case &c : cases) {
        SetClip("old");
        Invocation how;
        how.args = {"-w"};
        how.in = Handle::CookedPty;
        how.input = c.typed;
        Result r = Bordex(how);
        ASSERT_EQ(r.status, 0) << r.err;
        if (c.text.empty()) {
            EXPECT_EQ(ClipText(), std::nullopt) << Printable(c.typed);
        } else {
            EXPECT_EQ(StoredText(), c.text + '\0') << Printable(c.typed);
        }
    }
}

}  // namespace
}  // namespace tooltest
