// The identity of a served text (both sides use it: Wayland's private type,
// X's _BORDEX_TEXT) names this boot where its id can be read, and is made
// of the desktop and the text's file alone where it cannot (an empty or a
// missing id file, as in some containers): a write must not depend on it.
#include <gtest/gtest.h>

#include <string>

#include "bridge_internal.h"
#include "process.h"

namespace {

struct BootIdCase {
    const char *what;
    const char *content;      // nullptr: no such file
    std::string identity;     // of desktop 1:2 and text 3:4
};

class IdentityTest : public ::testing::Test {
protected:
    void TearDown() override { bridge::pszBootIdFile = saved; }
    const char *saved = bridge::pszBootIdFile;
    testsupport::TempDir dir;
};

TEST_F(IdentityTest, NamesTheBootWhenItCanElseTheFilesAlone)
{
    const BootIdCase cases[] = {
        {"a boot id", "0c5e7a4e-0f1b-4d2e-9a55-2b6f7a1c9d10\n",
         "boot=0c5e7a4e-0f1b-4d2e-9a55-2b6f7a1c9d10 desktop=1:2 text=3:4"},
        {"an empty id file", "", "desktop=1:2 text=3:4"},
        {"no id file", nullptr, "desktop=1:2 text=3:4"},
    };
    for (const BootIdCase &c : cases) {
        const std::string path = dir.file(std::string("boot_id ") + c.what);
        if (c.content != nullptr)
            testsupport::WriteFile(path, c.content);
        bridge::pszBootIdFile = path.c_str();
        char identity[bridge::CB_IDENTITY];
        ASSERT_TRUE(bridge::FormatIdentity(1, 2, 3, 4, identity, sizeof identity)) << c.what;
        EXPECT_EQ(std::string(identity), c.identity) << c.what;
        // Another text of the same desktop is told apart all the same.
        char other[bridge::CB_IDENTITY];
        ASSERT_TRUE(bridge::FormatIdentity(1, 2, 3, 5, other, sizeof other)) << c.what;
        EXPECT_NE(std::string(identity), std::string(other)) << c.what;
    }
}

}  // namespace
