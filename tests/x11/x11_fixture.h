// Shared fixture of the desktop bridge's tests: each test gets an Xvfb
// display and a desktop of its own, runs the built programs against them,
// and uses xclip and xsel as the other applications on the display.
//
// Without Xvfb, xclip or xsel the tests skip themselves, unless
// BORDEX_REQUIRE_XVFB=1 is set; then they fail.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>
#include <xcb/xcb.h>

#include "process.h"

namespace x11test {

using testsupport::Result;
using Env = std::vector<std::pair<std::string, std::string>>;

// A program that runs in the background until the test ends it.
struct Background {
    pid_t pid = -1;
};

class X11Test : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // bordex on this test's display and desktop; env entries are added, and
    // an entry with the value "<unset>" removes the variable.
    Result Bordex(std::vector<std::string> args, const std::string &input = "",
                  const Env &env = {}, double timeoutSeconds = 60);
    // bordex -w text: success, or what it said.
    ::testing::AssertionResult Write(const std::string &text, const Env &env = {});
    // Another program (xclip, xsel, sh) with this test's display.
    Result Run(std::vector<std::string> argv, const std::string &input = "",
               const Env &env = {}, double timeoutSeconds = 60);

    // Starts a program in the background with input as its standard input
    // (from a file) and its output and errors on /dev/null; the test ends
    // it.
    Background Start(std::vector<std::string> argv, const std::string &input = "",
                     const Env &env = {});
    // Starts an owner of the CLIPBOARD selection (xclip -quiet, xsel
    // --nodetach, with extra arguments) holding text and waits until it
    // owns it.
    Background StartOwner(const std::string &peer, const std::string &text,
                          const std::vector<std::string> &extra = {});
    // Starts x11peer (the misbehaving clients of x11peer.cpp) with args on
    // this test's display; the test reads what it says with PeerSays and
    // ends it.
    Background StartPeer(const std::vector<std::string> &args, const Env &env = {});
    // The next line a peer says; "<timeout>" when none came in time.
    std::string PeerSays(const Background &peer, double seconds = 30);
    // Ends a background program (SIGKILL) and collects it.
    void Stop(Background &process);

    // What a peer reads from the CLIPBOARD selection ("xclip" or "xsel").
    Result PeerRead(const std::string &peer, const std::string &target = "");

    // The selection's owner as this test's own client sees it.
    xcb_window_t ClipboardOwner();
    // Converts the selection to target into a property of a window of the
    // test's own; the property's bytes and type, or false when refused.
    bool Convert(const std::string &target, uint32_t time, std::string *pData,
                 std::string *pType);

    // A property of a window: its bytes and type; false when it has none.
    bool WindowProperty(xcb_window_t window, const std::string &name, std::string *pData,
                        std::string *pType);

    // The bordexsel processes that serve a desktop (the last argument of
    // their command line names it).
    std::vector<pid_t> Servers(const std::string &desktopPath);
    std::vector<pid_t> Servers() { return Servers(desktop); }

    // Checks cond every 10 ms until it holds or the time is up.
    static bool WaitFor(const std::function<bool()> &cond, double seconds);
    static bool IsRunning(pid_t pid);

    // The display's Xvfb: started on a free display (false when it did
    // not start), stopped (SIGSTOP), continued, or ended.
    bool StartDisplay();
    void FreezeDisplay();
    void ThawDisplay();
    void EndDisplay();

    // The text stored in this desktop's store as CF_TEXT (up to its NUL);
    // false when there is none.
    bool StoredText(std::string *pText);

    testsupport::TempDir dir;
    std::string desktop;
    std::string display;          // ":N"
    std::optional<testsupport::Child> xvfb;
    bool frozen = false;
    xcb_connection_t *conn = nullptr;
    xcb_window_t root = 0;
    std::vector<testsupport::Child> started;    // by Start

private:
    xcb_atom_t Atom(const std::string &name);
    Env BaseEnv() const;
    testsupport::Run MakeRun(std::vector<std::string> argv, const std::string &input,
                             const Env &env) const;
};

// A text of n bytes with every byte value but NUL, in lines ending in CR LF.
std::string LargeText(size_t n);

std::string BordexPath();
std::string BordexselPath();

}  // namespace x11test
