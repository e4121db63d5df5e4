// When bordex uses the terminal's clipboard, and what reaches the terminal
// then: each run has a pseudo-terminal of its own as its controlling
// terminal, the test playing the terminal.
#include "terminal_fixture.h"

#include <csignal>

namespace termtest {
namespace {

const char kText[] = "over ssh\r\n\xc3\xa9\xf0\x9f\x98\x80 \x1b[31m";
const Env kRemote = {{"SSH_CONNECTION", "192.0.2.1 50000 192.0.2.2 22"}};

bool Shows(const TerminalRun &r, const std::string &bytes)
{
    return r.shown.find(bytes) != std::string::npos;
}

bool ShowsAnyOsc52(const TerminalRun &r) { return Shows(r, "\x1b]52"); }

class DecisionTest : public TerminalTest {};

TEST_F(DecisionTest, WhenTheTerminalIsUsed)
{
    struct Case {
        const char *name;
        Env env;
        bool used;
    };
    const std::vector<Case> cases = {
        {"ssh", kRemote, true},
        {"ssh-tty", {{"SSH_TTY", "/dev/pts/7"}}, true},
        {"local", {}, false},
        {"asked", {{"BORDEX_TERMINAL", "on"}}, true},
        {"asked-read", {{"BORDEX_TERMINAL", "read"}}, true},
        {"ssh-off", {{"SSH_CONNECTION", "x"}, {"BORDEX_TERMINAL", "off"}}, false},
        {"ssh-no", {{"SSH_CONNECTION", "x"}, {"BORDEX_TERMINAL", "NO"}}, false},
        {"ssh-auto", {{"SSH_CONNECTION", "x"}, {"BORDEX_TERMINAL", "auto"}}, true},
        {"console", {{"SSH_CONNECTION", "x"}, {"BORDEX_TERMINAL", "on"}, {"TERM", "linux"}},
         false},
        {"dumb", {{"SSH_CONNECTION", "x"}, {"BORDEX_TERMINAL", "on"}, {"TERM", "dumb"}}, false},
        // A desktop named: its selection, never the terminal (whether or not
        // it answers).
        {"display", {{"SSH_CONNECTION", "x"}, {"BORDEX_TERMINAL", "on"}, {"DISPLAY", ":9999"}},
         false},
        {"wayland",
         {{"SSH_CONNECTION", "x"}, {"BORDEX_TERMINAL", "on"},
          {"WAYLAND_DISPLAY", "/nonexistent/wayland-9"}},
         false},
        // Both desktops switched off: as if none were named.
        {"desktops-off",
         {{"SSH_CONNECTION", "x"}, {"DISPLAY", ":9999"}, {"BORDEX_X11", "off"},
          {"WAYLAND_DISPLAY", "wayland-9"}, {"BORDEX_WAYLAND", "off"}},
         true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TerminalRun r = InTerminal({"-w"}, kText, c.env);
        EXPECT_EQ(ShowsAnyOsc52(r), c.used) << testsupport::Printable(r.shown);
        if (c.used) {
            EXPECT_EQ(r.result.status, 0) << r.result.err;
            EXPECT_EQ(r.shown, SetSequence(kText)) << "nothing but the sequence, once";
            std::string stored;
            EXPECT_TRUE(StoredText(&stored));
            EXPECT_EQ(stored, kText) << "the store holds the text as always";
        }
        EXPECT_EQ(r.result.out, "");
    }
}

TEST_F(DecisionTest, EachActionSendsTheWholeNewText)
{
    ASSERT_EQ(InTerminal({"-w"}, "middle", kRemote).shown, SetSequence("middle"));
    EXPECT_EQ(InTerminal({"-a"}, " end", kRemote).shown, SetSequence("middle end"));
    EXPECT_EQ(InTerminal({"-p"}, "start ", kRemote).shown, SetSequence("start middle end"));
    // Reading is the store's: nothing is asked or shown.
    TerminalRun read = InTerminal({"-r"}, "", kRemote);
    EXPECT_EQ(read.result.out, "start middle end");
    EXPECT_EQ(read.shown, "");
    // Emptying, and writing nothing: the terminal is sent an empty text.
    for (const char *action : {"-c", "-w"}) {
        SCOPED_TRACE(action);
        ASSERT_EQ(InTerminal({"-w"}, "again", kRemote).result.status, 0);
        TerminalRun empty = InTerminal({action}, "", kRemote);
        EXPECT_EQ(empty.result.status, 0) << empty.result.err;
        EXPECT_EQ(empty.shown, "\x1b]52;c;\x07");
        std::string stored;
        EXPECT_FALSE(StoredText(&stored));
        // And an empty store is no text, as always.
        TerminalRun none = InTerminal({"-r"}, "", kRemote);
        EXPECT_EQ(none.result.status, 8);
        EXPECT_EQ(none.result.err, testsupport::BordexPath() + ": no text in clipboard\r\n");
    }
}

TEST_F(DecisionTest, ThroughTmuxAndScreen)
{
    const std::string plain = SetSequence(kText);
    std::string doubled;
    for (char ch : plain)
        doubled += ch == '\x1b' ? std::string("\x1b\x1b") : std::string(1, ch);

    Env tmux = kRemote;
    tmux.push_back({"TMUX", "/tmp/tmux-0/default,1,0"});
    EXPECT_EQ(InTerminal({"-w"}, kText, tmux).shown,
              plain + "\x1bPtmux;" + doubled + "\x1b\\");

    Env screen = kRemote;
    screen.push_back({"STY", "1.pts-0.host"});
    const std::string text(1000, 'q');
    const std::string whole = SetSequence(text);
    std::string pieces;
    for (size_t at = 0; at < whole.size(); at += 252)
        pieces += "\x1bP" + whole.substr(at, 252) + "\x1b\\";
    EXPECT_EQ(InTerminal({"-w"}, text, screen).shown, pieces);
}

TEST_F(DecisionTest, NoControllingTerminalMeansTheStoreAlone)
{
    Need({"setsid"});
    if (IsSkipped() || HasFailure())
        return;
    // setsid: a session of its own, with no terminal, as under cron.
    for (const char *use : {"auto", "on", "read"}) {
        SCOPED_TRACE(use);
        Env env = kRemote;
        env.push_back({"BORDEX_TERMINAL", use});
        Result w = Run({"setsid", "-w", testsupport::BordexPath(), "-w"}, kText, env);
        EXPECT_EQ(w.status, 0);
        EXPECT_EQ(w.err, "") << "silently";
        Result r = Run({"setsid", "-w", testsupport::BordexPath(), "-r"}, "", env);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, kText);
    }
}

TEST_F(DecisionTest, TextAboveTheLimitIsNotSent)
{
    struct Case {
        const char *max;
        size_t size;
        bool sent;
        size_t limit;       // the limit the message names
    };
    const std::vector<Case> cases = {
        {"100", 100, true, 100},   {"100", 101, false, 100}, {"1K", 1024, true, 1024},
        {"1k", 1025, false, 1024}, {"2M", 2097153, false, 2097152}, {"0", 1, false, 0},
        // A value that is not a size leaves the default.
        {"junk", 1000, true, 750000}, {"-1", 750001, false, 750000},
        {"1G", 750001, false, 750000}, {"5x", 1000, true, 750000},
        {nullptr, 750000, true, 750000}, {nullptr, 750001, false, 750000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.max ? c.max : "default") + " " + std::to_string(c.size));
        Env env = kRemote;
        if (c.max)
            env.push_back({"BORDEX_TERMINAL_MAX", c.max});
        const std::string text(c.size, 'z');
        TerminalRun r = InTerminal({"-w"}, text, env);
        EXPECT_EQ(r.result.status, 0);
        std::string stored;
        EXPECT_TRUE(StoredText(&stored) && stored == text) << "the store holds it";
        if (c.sent) {
            EXPECT_EQ(r.shown, SetSequence(text));
            EXPECT_EQ(r.result.err, "");
        } else {
            EXPECT_EQ(r.shown, "") << "never a part of it";
            // One line, ending as the other lines of bordex do.
            EXPECT_EQ(r.result.err,
                      testsupport::BordexPath() + ": the text (" + std::to_string(c.size) +
                          " bytes) is larger than the terminal is sent (BORDEX_TERMINAL_MAX=" +
                          std::to_string(c.limit) +
                          "): its clipboard was left as it was\r\n");
        }
    }
}

TEST_F(DecisionTest, ATerminalThatDoesNotReadDoesNotHangTheWriter)
{
    Env env = kRemote;
    env.push_back({"BORDEX_TERMINAL_MAX", "16M"});
    Terminal stuck;
    stuck.reads = false;
    TerminalRun r = InTerminal({"-w"}, std::string(4 << 20, 'w'), env, stuck, 30);
    EXPECT_EQ(r.result.status, 8);
    EXPECT_EQ(r.result.err, std::string(testsupport::BordexPath()) +
                                ": error on WinSetClipbrdData\r\n");
    EXPECT_LT(r.seconds, 15) << "the write gives up after 2 s without progress";
}

// ------------------------------------------------------------ reading

const Env kMayRead = {{"BORDEX_TERMINAL", "read"}};

// A terminal that answers the query with the bytes given.
Terminal Answering(const std::string &answer)
{
    Terminal t;
    t.answer = [answer](const std::string &shown) {
        return shown.find("\x1b]52;c;?\x07") != std::string::npos ? answer : std::string();
    };
    return t;
}

TEST_F(DecisionTest, ReadingAsksTheTerminalWhenAllowed)
{
    const std::string text = std::string("from the terminal\r\n\x00\x80\xff", 22);
    // The store holds another text, which is never given instead.
    ASSERT_EQ(InTerminal({"-w"}, "stored", kMayRead,
                         Answering("\x1b]52;c;" + Base64("unused") + "\x07"))
                  .result.status, 0);

    struct Case {
        const char *name;
        std::string answer;     // empty: none
        int status;
        std::string out;
    };
    const std::string b64 = Base64(text);
    const std::vector<Case> cases = {
        {"bel", "\x1b]52;c;" + b64 + "\x07", 0, text.substr(0, text.find('\0'))},
        {"st", "\x1b]52;c;" + b64 + "\x1b\\", 0, text.substr(0, text.find('\0'))},
        {"empty", "\x1b]52;c;\x07", 0, ""},
        {"primary", "\x1b]52;p;" + b64 + "\x07", 8, ""},
        {"bad-base64", "\x1b]52;c;" + b64.substr(0, 5) + "*\x07", 8, ""},
        {"cut-short", "\x1b]52;c;" + b64, 8, ""},
        {"not-osc52", "\x1b]11;rgb:0/0/0\x07", 8, ""},
        {"no-answer", "", 8, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TerminalRun r = InTerminal({"-r"}, "", kMayRead,
                                   c.answer.empty() ? Terminal{} : Answering(c.answer));
        EXPECT_EQ(r.result.status, c.status) << r.result.err;
        EXPECT_EQ(r.result.out, c.out);
        EXPECT_EQ(r.shown, "\x1b]52;c;?\x07") << "the question alone: no answer echoed";
        EXPECT_TRUE(SameMode(r.before, r.after)) << "the terminal's mode is restored";
        if (c.status != 0) {
            EXPECT_EQ(r.result.err, std::string(testsupport::BordexPath()) +
                                        ": bordexpm.exe: an error occured\r\n");
            EXPECT_LT(r.seconds, 5) << "about a second for an answer";
        }
        if (c.answer.empty()) {
            EXPECT_LT(r.seconds, 1.9) << "a second for the answer to start, not the "
                                         "2 s a transfer may go without progress";
        }
    }
}

TEST_F(DecisionTest, TheRestOfAFailedAnswerIsNeitherShownNorLeftAsInput)
{
    // Answers that fail early and go on in pieces: what comes after the
    // failure is read and dropped up to the answer's end, so none of it is
    // echoed once the mode is restored, or left for the shell to read.
    struct Case {
        const char *name;
        std::string answer;
        std::vector<std::string> later;
    };
    const std::string b64 = Base64(std::string(1500, 'r'));
    const std::vector<Case> cases = {
        {"primary", "\x1b]52;p;", {b64.substr(0, 1000), b64.substr(1000), "\x07"}},
        {"bad-base64", "\x1b]52;c;Zm9v*", {b64, "\x1b\\"}},
        {"keys-first", "xyz", {"\x1b]52;c;" + b64, "\x07"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Terminal t = Answering(c.answer);
        t.later = c.later;
        TerminalRun r = InTerminal({"-r"}, "", kMayRead, t);
        EXPECT_EQ(r.result.status, 8) << r.result.err;
        EXPECT_EQ(r.shown, "\x1b]52;c;?\x07") << testsupport::Printable(r.shown);
        EXPECT_TRUE(SameMode(r.before, r.after)) << "the terminal's mode is restored";
        EXPECT_LT(r.seconds, 5);
    }
}

TEST_F(DecisionTest, KeysTypedAheadAreNoAnswer)
{
    // What was typed before the question is dropped, not read as the start
    // of the answer.
    Terminal t = Answering("\x1b]52;c;" + Base64("theirs") + "\x07");
    t.typedAhead = "ls -l";
    TerminalRun r = InTerminal({"-r"}, "", kMayRead, t);
    EXPECT_EQ(r.result.status, 0) << r.result.err;
    EXPECT_EQ(r.result.out, "theirs");
    EXPECT_TRUE(SameMode(r.before, r.after));
}

TEST_F(DecisionTest, InTheBackground)
{
    // A job in the background (tostop set) still sends its text, and is
    // not stopped for it; a read there does not ask the terminal, whose
    // answer would go to the foreground job, and fails at once.
    Terminal job;
    job.background = true;
    TerminalRun w = InTerminal({"-w"}, kText, kRemote, job, 10);
    EXPECT_EQ(w.result.status, 0) << w.result.err;
    EXPECT_EQ(w.shown, SetSequence(kText));

    job.answer = Answering("\x1b]52;c;" + Base64("theirs") + "\x07").answer;
    TerminalRun r = InTerminal({"-r"}, "", kMayRead, job, 10);
    EXPECT_EQ(r.result.status, 8);
    EXPECT_EQ(r.result.out, "");
    EXPECT_EQ(r.result.err, testsupport::BordexPath() + ": bordexpm.exe: an error occured\r\n");
    EXPECT_EQ(r.shown, "") << "nothing asked";
    EXPECT_TRUE(SameMode(r.before, r.after)) << "the terminal's mode is as it was";
}

TEST_F(DecisionTest, AppendJoinsTheTerminalsText)
{
    TerminalRun r = InTerminal({"-a"}, " and more", kMayRead,
                               Answering("\x1b]52;c;" + Base64("theirs") + "\x07"));
    EXPECT_EQ(r.result.status, 0) << r.result.err;
    EXPECT_EQ(r.shown, std::string("\x1b]52;c;?\x07") + SetSequence("theirs and more"));
    std::string stored;
    EXPECT_TRUE(StoredText(&stored));
    EXPECT_EQ(stored, "theirs and more");
}

TEST_F(DecisionTest, ASignalWhileWaitingRestoresTheMode)
{
    for (int sig : {SIGTERM, SIGHUP, SIGINT}) {
        SCOPED_TRACE(strsignal(sig));
        Terminal t;
        // bordex itself is ended: its reader, which waits for the answer,
        // goes with it and restores the mode first.
        t.onQuery = [sig](pid_t pid) { kill(pid, sig); };
        TerminalRun r = InTerminal({"-r"}, "", kMayRead, t);
        EXPECT_EQ(r.result.signal, sig);
        EXPECT_TRUE(SameMode(r.before, r.after)) << "the terminal is left raw";
    }
}

}  // namespace
}  // namespace termtest
