// The desktop bordex uses when neither BORDEX_DESKTOP nor XDG_RUNTIME_DIR
// names one: /tmp/bordex-desktop-UID, whatever TMPDIR says.  That path is
// the real default desktop of whoever runs the test, so bordex runs here
// as a user id that has none: in a user namespace of its own (unshare
// --map-user), as a number no account has.  The test removes the desktop
// it made.
#include "tool_fixture.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "same_bytes.h"

namespace tooltest {
namespace {

const char kUnshare[] = "/usr/bin/unshare";

class DefaultDesktopTest : public ToolTest {
protected:
    void SetUp() override
    {
        // A number no account has, unique among the processes running now
        // (the test's pid in it), whose desktop does not exist.
        struct stat st;
        for (uid = 2000000000u + static_cast<uid_t>(getpid());
             getpwuid(uid) != nullptr || lstat(Desktop().c_str(), &st) == 0; uid += 4194304u) {
        }
        ASSERT_EQ(mkdir(tmp.c_str(), 0700), 0);
        if (access(kUnshare, X_OK) != 0)
            GTEST_SKIP() << kUnshare << " is missing: cannot run bordex as a user id without "
                         << "a desktop in /tmp";
        Result probe = AsOtherUser({"/bin/true"}, "");
        if (probe.status != 0)
            GTEST_SKIP() << "cannot run a program in a user namespace of its own (status "
                         << probe.status << "): " << probe.err;
        made = true;
    }

    void TearDown() override
    {
        std::error_code ec;
        if (made)
            std::filesystem::remove_all(Desktop(), ec);
    }

    std::string Desktop() const { return "/tmp/bordex-desktop-" + std::to_string(uid); }

    // Runs argv as the user id uid, with no variable naming a desktop and
    // TMPDIR pointing elsewhere.
    Result AsOtherUser(const std::vector<std::string> &argv, const std::string &input)
    {
        testsupport::Run run;
        run.argv = {kUnshare, "--user", "--map-user=" + std::to_string(uid),
                    "--map-group=" + std::to_string(uid), "--"};
        run.argv.insert(run.argv.end(), argv.begin(), argv.end());
        run.input = input;
        run.unsetenv = {"BORDEX_DESKTOP", "XDG_RUNTIME_DIR", "OS2_FAULTS", "DISPLAY",
                        "WAYLAND_DISPLAY"};
        run.setenv = {{"TMPDIR", tmp}};
        Result result = testsupport::RunProgram(run);
        EXPECT_FALSE(result.timedOut) << testsupport::CommandLine(run.argv);
        return result;
    }

    uid_t uid = 0;
    bool made = false;
    std::string tmp = dir.file("tmp");
};

TEST_F(DefaultDesktopTest, IsTmpBordexDesktopOfTheUserId)
{
    const std::string text = "on the default desktop\n";
    Result w = AsOtherUser({BordexPath(), "-w"}, text);
    ASSERT_EQ(w.status, 0) << w.err;

    struct stat st;
    ASSERT_EQ(lstat(Desktop().c_str(), &st), 0) << Desktop() << " was not made";
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    // What the user id made belongs, outside its namespace, to this process.
    EXPECT_EQ(st.st_uid, geteuid());
    std::string store = testsupport::ReadFile(Desktop() + "/clipboard/fmt-1");
    ASSERT_GE(store.size(), 4096u);
    EXPECT_TRUE(testsupport::SameBytes(store.substr(4096), text + '\0'));
    EXPECT_TRUE(std::filesystem::is_empty(tmp)) << "the desktop went into TMPDIR";

    Result r = AsOtherUser({BordexPath(), "-r"}, "");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, text);
}

}  // namespace
}  // namespace tooltest
