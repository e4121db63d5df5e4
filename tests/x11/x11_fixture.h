// Shared fixture of the desktop bridge's tests: each test gets an Xvfb
// display and a desktop of its own, runs the built programs against them,
// and uses xclip and xsel as the other applications on the display.
//
// Without Xvfb, xclip or xsel the tests skip themselves, unless
// BORDEX_REQUIRE_XVFB=1 is set; then they fail.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>
#include <xcb/xcb.h>

#include "desktop_fixture.h"

namespace x11test {

using testsupport::Background;
using testsupport::BordexPath;
using testsupport::BordexselPath;
using testsupport::Env;
using testsupport::LargeText;
using testsupport::Result;

class X11Test : public testsupport::DesktopTest {
protected:
    void SetUp() override;
    void TearDown() override;
    Env DesktopEnv() const override;

    // Starts an owner of the CLIPBOARD selection (xclip -quiet, xsel
    // --nodetach, with extra arguments) holding text and waits until it
    // owns it.
    Background StartOwner(const std::string &peer, const std::string &text,
                          const std::vector<std::string> &extra = {});
    // Starts x11peer (the misbehaving clients of x11peer.cpp) with args on
    // this test's display; the test reads what it says with PeerSays and
    // ends it.
    Background StartPeer(const std::vector<std::string> &args, const Env &env = {});
    std::string PeerSays(const Background &peer, double seconds = 30)
    {
        return Says(peer, seconds);
    }
    // Starts x11peer's proxy in front of this test's display with rules;
    // the display it offers (":M").  It is ended with SIGTERM at the end of
    // the test, which removes its socket and lock file; the test fails when
    // either is left.
    std::string StartProxy(const std::vector<std::string> &rules);

    // What a peer reads from the CLIPBOARD selection ("xclip" or "xsel").
    Result PeerRead(const std::string &peer, const std::string &target = "");

    // The selection's owner as this test's own client sees it.
    xcb_window_t ClipboardOwner();
    // Converts the selection to target into a property of a window of the
    // test's own; the property's bytes and type, or false when refused.
    bool Convert(const std::string &target, uint32_t time, std::string *pData,
                 std::string *pType);
    // Converts the selection to MULTIPLE with a pair of each target and a
    // property of its own; the answer to each pair in *pAnswers, or false
    // when MULTIPLE itself was refused.
    struct MultipleAnswer {
        bool refused = true;
        std::string data, type;
    };
    bool ConvertMultiple(const std::vector<std::string> &targets,
                         std::vector<MultipleAnswer> *pAnswers);
    // The names of a list of atoms (a TARGETS answer).
    std::vector<std::string> AtomNames(const std::string &atoms);
    // A property of a window: its bytes and type; false when it has none.
    bool WindowProperty(xcb_window_t window, const std::string &name, std::string *pData,
                        std::string *pType);

    // The display's Xvfb: started on a free display (false when it did
    // not start), stopped (SIGSTOP), continued, or ended.
    bool StartDisplay();
    void FreezeDisplay();
    void ThawDisplay();
    void EndDisplay();

    std::string display;          // ":N"
    std::vector<std::pair<Background, std::string>> proxies;   // with their ":M"
    std::optional<testsupport::Child> xvfb;
    bool frozen = false;
    xcb_connection_t *conn = nullptr;
    xcb_window_t root = 0;

private:
    xcb_atom_t Atom(const std::string &name);
    // A new window of the test's own to receive a conversion.
    xcb_window_t RequestorWindow();
    // The owner's answer to a conversion for window: 1 given, 0 refused,
    // -1 none within 10 s.
    int AwaitAnswer(xcb_window_t window);
};

}  // namespace x11test
