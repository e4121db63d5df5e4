// Shared fixture of the Wayland side's tests: each test gets a headless
// compositor and a desktop of its own, runs the built programs against
// them, and uses wl-copy and wl-paste as the other applications.
//
// The compositor is sway (headless, no input devices, software rendering,
// an empty configuration) in a runtime folder of the test's own.  sway
// refuses to run as root: under root it runs as the unprivileged user
// 65534, which owns the folder.  Or it is testcompositor, for the
// protocol sway does not offer.
//
// Without sway, wl-copy or wl-paste the tests skip themselves, unless
// BORDEX_REQUIRE_WAYLAND=1 is set; then they fail.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "desktop_fixture.h"

namespace wltest {

using testsupport::Background;
using testsupport::BordexPath;
using testsupport::Env;
using testsupport::LargeText;
using testsupport::Result;

class WaylandTest : public testsupport::DesktopTest {
protected:
    void SetUp() override;
    void TearDown() override;
    Env DesktopEnv() const override;

    // Starts the compositor: sway, or testcompositor with its arguments.
    // False when it did not come up.
    bool StartCompositor(const std::vector<std::string> &testcompositor = {});
    void StopCompositor();
    // Stops (SIGSTOP) the compositor and lets it go on.
    void FreezeCompositor();
    void ThawCompositor();

    // The types the seat's selection offers now; empty when there is none
    // (or the compositor did not answer).
    std::vector<std::string> SelectionTypes();
    // Whether the selection is a bordexsel's (it offers the private type).
    bool SelectionIsOurs();
    static bool IsOurs(const std::vector<std::string> &types);

    // Starts wl-copy --foreground (with extra arguments) holding text and
    // waits until its text is the selection.  wl-copy keeps the text in a
    // folder /tmp/wl-copy-buffer-XXXXXX that it removes only when it loses
    // the selection, not when it is killed; the test removes the folder
    // at its end.
    Background StartOwner(const std::string &text, const std::vector<std::string> &extra = {});
    // What wl-paste -n reads (as type, when given).
    Result PeerRead(const std::string &type = "");
    // Whether the seat has a keyboard now (a headless sway has none until a
    // virtual one, wtype's, is made; a window gets the focus only then).
    bool SeatHasKeyboard();

    std::string socketPath;       // the compositor's socket
    std::optional<testsupport::TempDir> runtime;   // its runtime folder
    std::optional<testsupport::Child> compositor;
    bool frozen = false;
    std::vector<std::string> ownerFolders;   // wl-copy's, removed at the end

private:
    // wl-copy's folders in /tmp that hold text now.
    static std::vector<std::string> OwnerFoldersHolding(const std::string &text);
};

}  // namespace wltest
