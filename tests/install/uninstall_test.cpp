// `make uninstall` (scripts/uninstall.sh) on install roots made by hand:
// it removes only what the root's record lists inside the root, refuses an
// entry that points outside it, and keeps the record, with status 1, while
// something listed is left.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "process.h"

namespace {

using testsupport::Result;

const std::string kSource = SOURCE_DIR;
const char kUnshare[] = "/usr/bin/unshare";
const char kRecord[] = "share/bordex-kit/install-manifest.txt";

bool Exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

class UninstallTest : public ::testing::Test {
protected:
    // An install root under the test's directory, with the files (paths
    // relative to it) and a record listing the entries.
    std::string MakeRoot(const std::string &name, const std::vector<std::string> &files,
                         const std::vector<std::string> &entries)
    {
        std::string root = dir.file(name);
        for (const std::string &file : files)
            testsupport::WriteFile(root + "/" + file, "installed\n");
        std::string record = "# What bordex-kit installed under " + root + "\n";
        for (const std::string &entry : entries)
            record += entry + "\n";
        testsupport::WriteFile(root + "/" + kRecord, record);
        return root;
    }

    // Runs argv to its end; with asUser, as a user id without special
    // rights, so that file modes hold even when the test runs as root.
    Result Run(std::vector<std::string> argv, bool asUser = false)
    {
        testsupport::Run run;
        if (asUser && geteuid() == 0)
            argv.insert(argv.begin(), {kUnshare, "--user", "--map-user=1000000", "--"});
        run.argv = argv;
        run.cwd = kSource;
        run.unsetenv = {"DESTDIR", "PREFIX", "MAKEFLAGS"};
        Result result = testsupport::RunProgram(run);
        EXPECT_FALSE(result.timedOut) << testsupport::CommandLine(argv);
        return result;
    }

    Result Uninstall(const std::string &root, bool asUser = false)
    {
        return Run({"/bin/sh", kSource + "/scripts/uninstall.sh", root}, asUser);
    }

    testsupport::TempDir dir;
};

// Whatever the entry, nothing outside the root goes, and the record stays.
TEST_F(UninstallTest, EntriesOutsideTheRootAreRefused)
{
    const struct {
        const char *name;
        std::string entry;
        bool directory;       // the entry names a kit directory (ends in /)
    } cases[] = {
        {"parent", "../outside", false},
        {"absolute", dir.file("outside"), false},
        {"climbing", "share/../../outside", false},
        {"directory", "../outside/", true},
    };
    for (const auto &c : cases) {
        const std::string victim = dir.file("outside");
        if (c.directory)
            ASSERT_EQ(mkdir(victim.c_str(), 0755), 0);
        else
            testsupport::WriteFile(victim, "not the kit's\n");
        std::string root = MakeRoot(c.name, {"bin/bordex"},
                                    {"bin/bordex", c.entry, "share/bordex-kit/"});

        Result r = Uninstall(root);
        EXPECT_EQ(r.status, 1) << c.name << ": " << r.err;
        EXPECT_NE(r.err.find("refused, outside " + root + "/: " + c.entry), std::string::npos)
            << c.name << ": " << r.err;
        EXPECT_TRUE(Exists(victim)) << c.name << ": removed outside the root";
        EXPECT_FALSE(Exists(root + "/bin/bordex")) << c.name << ": the kit's file stayed";
        EXPECT_TRUE(Exists(root + "/" + kRecord)) << c.name << ": the record went";
        EXPECT_EQ(c.directory ? rmdir(victim.c_str()) : unlink(victim.c_str()), 0);
    }
}

// A file that cannot be removed keeps the record (status 1; make says 2),
// and a second run, once it can, finishes: the files, the record, then the
// kit's own directories; shared ones stay.
TEST_F(UninstallTest, WhatCannotBeRemovedKeepsTheRecordForASecondRun)
{
    if (geteuid() == 0 &&
        Run({kUnshare, "--user", "--map-user=1000000", "--", "/bin/true"}).status != 0)
        GTEST_SKIP() << "running as root, and no user namespace to run the uninstall "
                        "without the right to remove anything";
    const std::vector<std::string> files = {"bin/bordex", "bin/bordexpm",
                                            "share/doc/bordex-kit/examples/comspec-sh"};
    std::string root = MakeRoot(
        "root", files,
        {"bin/bordex", "bin/bordexpm", "share/bordex-kit/", "share/doc/bordex-kit/",
         "share/doc/bordex-kit/examples/", "share/doc/bordex-kit/examples/comspec-sh"});
    const std::string bin = root + "/bin";
    ASSERT_EQ(chmod(bin.c_str(), 0555), 0);

    Result r = Uninstall(root, true);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("kept " + root + "/" + kRecord), std::string::npos) << r.err;
    EXPECT_TRUE(Exists(root + "/" + kRecord));
    EXPECT_TRUE(Exists(bin + "/bordex"));
    EXPECT_FALSE(Exists(root + "/share/doc/bordex-kit/examples/comspec-sh"))
        << "what could be removed stayed";

    r = Run({"/usr/bin/env", "make", "--no-print-directory", "uninstall", "PREFIX=" + root}, true);
    EXPECT_EQ(r.status, 2) << "make's status for a failed step: " << r.err;
    EXPECT_TRUE(Exists(root + "/" + kRecord));

    ASSERT_EQ(chmod(bin.c_str(), 0755), 0);
    r = Uninstall(root, true);
    EXPECT_EQ(r.status, 0) << r.err;
    for (const std::string &gone : {std::string("bin/bordex"), std::string("bin/bordexpm"),
                                    std::string(kRecord), std::string("share/bordex-kit"),
                                    std::string("share/doc/bordex-kit")})
        EXPECT_FALSE(Exists(root + "/" + gone)) << gone;
    EXPECT_TRUE(Exists(bin)) << "a shared directory went";
}

}  // namespace
