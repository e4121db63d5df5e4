// The terminal's clipboard sequences as bytes: the base64 form, the
// sequence for each way to the terminal (read back the way tmux and screen
// unwrap it), and the strict reader of the terminal's answer, whole and in
// pieces.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "term_osc52.h"

namespace {

using term::ReplyReader;

std::string Base64(const std::string &bytes)
{
    std::string str;
    term::AppendBase64(&str, bytes.data(), bytes.size());
    return str;
}

TEST(Base64, KnownForms)
{
    // RFC 4648's vectors, and every byte value.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},          {"f", "Zg=="},         {"fo", "Zm8="},
        {"foo", "Zm9v"},   {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"}, {std::string("\xff\xfe\x00", 3), "//4A"},
    };
    for (const auto &[bytes, form] : cases)
        EXPECT_EQ(Base64(bytes), form) << testing::PrintToString(bytes);
}

// What the terminal gets out of the bytes sent: tmux's passthrough with
// its doubled ESC undone, screen's pieces joined.
std::string Unwrap(const std::string &sent, const std::string &open)
{
    std::string inner;
    size_t at = 0;
    while ((at = sent.find(open, at)) != std::string::npos) {
        size_t end;
        // An ESC doubled inside is one ESC; ESC \ ends the string.
        for (end = at + open.size(); end + 1 < sent.size(); end++) {
            if (sent[end] == '\x1b' && sent[end + 1] == '\x1b') {
                inner += '\x1b';
                end++;
            } else if (sent[end] == '\x1b' && sent[end + 1] == '\\') {
                break;
            } else {
                inner += sent[end];
            }
        }
        at = end + 2;
    }
    return inner;
}

TEST(SetSequence, EachWayCarriesTheSameSequence)
{
    const std::string text = std::string(1000, 'x') + "\x1b\x07\r\n\xf0\x9f\x98\x80";
    const std::string plain = "\x1b]52;c;" + Base64(text) + "\x07";

    EXPECT_EQ(term::SetSequence(Base64(text), term::WRAP_NONE), plain);

    // tmux: the plain form for set-clipboard, then the passthrough.
    std::string tmux = term::SetSequence(Base64(text), term::WRAP_TMUX);
    ASSERT_EQ(tmux.compare(0, plain.size(), plain), 0);
    EXPECT_EQ(tmux.compare(plain.size(), 7, "\x1bPtmux;"), 0);
    EXPECT_EQ(Unwrap(tmux.substr(plain.size()), "\x1bPtmux;"), plain);

    // screen: pieces each in ESC P ... ESC \, every string with them within
    // the 256 bytes screen before 4.2 keeps of one.
    std::string screen = term::SetSequence(Base64(text), term::WRAP_SCREEN);
    EXPECT_EQ(Unwrap(screen, "\x1bP"), plain);
    size_t pieces = 0;
    for (size_t at = 0; (at = screen.find("\x1bP", at)) != std::string::npos; at += 2) {
        size_t end = screen.find("\x1b\\", at);
        ASSERT_NE(end, std::string::npos);
        EXPECT_LE(end + 2 - at, 256u);
        EXPECT_LE(end - at - 2, term::CCH_SCREEN_PIECE);
        pieces++;
    }
    EXPECT_EQ(pieces, (plain.size() + term::CCH_SCREEN_PIECE - 1) / term::CCH_SCREEN_PIECE);

    // Emptying: no text at all.
    EXPECT_EQ(term::SetSequence("", term::WRAP_NONE), "\x1b]52;c;\x07");
}

struct ReplyCase {
    const char *name;
    std::string answer;
    ReplyReader::State state;
    std::string text;        // with REPLY_DONE
    size_t used;             // bytes of the answer taken
};

std::string Answer(const std::string &selection, const std::string &payload,
                   const std::string &end = "\x07")
{
    return "\x1b]52;" + selection + ";" + payload + end;
}

std::vector<ReplyCase> ReplyCases()
{
    const std::string text = std::string("line\r\n\x00\x80\xff", 9) + "\xf0\x9f\x98\x80";
    std::vector<ReplyCase> cases = {
        {"bel", Answer("c", Base64(text)), ReplyReader::REPLY_DONE, text, 0},
        {"st", Answer("c", Base64(text), "\x1b\\"), ReplyReader::REPLY_DONE, text, 0},
        {"empty", Answer("c", ""), ReplyReader::REPLY_DONE, "", 0},
        {"one-pad", Answer("c", "Zm8="), ReplyReader::REPLY_DONE, "fo", 0},
        {"two-pad", Answer("c", "Zg=="), ReplyReader::REPLY_DONE, "f", 0},
        {"after-end", Answer("c", "Zg==") + "typed", ReplyReader::REPLY_DONE, "f", 0},
        {"primary", Answer("p", "Zg=="), ReplyReader::REPLY_WRONG_SELECTION, "", 0},
        // tmux answers from its paste buffer without naming a selection.
        {"no-selection", Answer("", "Zg=="), ReplyReader::REPLY_DONE, "f", 0},
        {"two-selections", Answer("cp", "Zg=="), ReplyReader::REPLY_WRONG_SELECTION, "", 0},
        {"long-selection", Answer(std::string(100, 'c'), "Zg=="),
         ReplyReader::REPLY_WRONG_SELECTION, "", 0},
        {"query-echoed", "\x1b]52;c;?\x07", ReplyReader::REPLY_BAD_BASE64, "", 0},
        {"bad-char", Answer("c", "Zm9v!A=="), ReplyReader::REPLY_BAD_BASE64, "", 0},
        {"cut-group", Answer("c", "Zm9vY"), ReplyReader::REPLY_BAD_BASE64, "", 0},
        {"pad-first", Answer("c", "=Zm8"), ReplyReader::REPLY_BAD_BASE64, "", 0},
        {"three-pad", Answer("c", "Z==="), ReplyReader::REPLY_BAD_BASE64, "", 0},
        {"text-after-pad", Answer("c", "Zg==Zg=="), ReplyReader::REPLY_BAD_BASE64, "", 0},
        {"char-after-pad", Answer("c", "Zm=v"), ReplyReader::REPLY_BAD_BASE64, "", 0},
        {"stray-bits-1", Answer("c", "Zm9="), ReplyReader::REPLY_BAD_BASE64, "", 0},
        {"stray-bits-2", Answer("c", "Zh=="), ReplyReader::REPLY_BAD_BASE64, "", 0},
        {"other-osc", "\x1b]11;rgb:0000/0000/0000\x07", ReplyReader::REPLY_NOT_OSC52, "", 0},
        {"keys-first", "x" + Answer("c", "Zg=="), ReplyReader::REPLY_NOT_OSC52, "", 0},
        {"bad-st", Answer("c", "Zg==", "\x1bX"), ReplyReader::REPLY_NOT_OSC52, "", 0},
        {"cut-short", Answer("c", "Zm9v", ""), ReplyReader::REPLY_MORE, "", 0},
    };
    for (ReplyCase &c : cases)
        c.used = c.state == ReplyReader::REPLY_DONE ? c.answer.find_last_of("\x07\\") + 1 : 0;
    return cases;
}

TEST(ReplyReader, WholeAndInPieces)
{
    for (const ReplyCase &c : ReplyCases()) {
        SCOPED_TRACE(c.name);
        // In one piece, and byte by byte: the same result.
        for (size_t piece : {c.answer.size(), size_t(1), size_t(5)}) {
            bridge::Sink sink;
            sink.cbMax = 1 << 20;
            ReplyReader reader(&sink);
            size_t used = 0, at = 0;
            while (at < c.answer.size() && reader.Current() == ReplyReader::REPLY_MORE) {
                size_t n = std::min(piece, c.answer.size() - at), usedNow = 0;
                reader.Feed(c.answer.data() + at, n, &usedNow);
                used += usedNow;
                at += n;
            }
            EXPECT_EQ(reader.Current(), c.state) << "pieces of " << piece;
            if (c.state == ReplyReader::REPLY_DONE) {
                EXPECT_EQ(sink.str, c.text);
                EXPECT_EQ(used, c.used) << "what follows the answer is not part of it";
            }
            // Nothing changes once it is over.
            size_t usedLater = 1;
            reader.Feed("\x07", 1, &usedLater);
            if (c.state != ReplyReader::REPLY_MORE) {
                EXPECT_EQ(reader.Current(), c.state);
                EXPECT_EQ(usedLater, 0u);
            }
        }
    }
}

TEST(ReplyReader, TextBeyondTheBoundIsRefused)
{
    // 300,000 bytes (more than one batch to the sink) against bounds just
    // below, at and above.
    std::string text(300000, '\0');
    for (size_t i = 0; i < text.size(); i++)
        text[i] = static_cast<char>(i * 7 + i / 256);
    const std::string answer = Answer("c", Base64(text));
    for (size_t bound : {text.size() - 1, text.size(), text.size() + 1}) {
        bridge::Sink sink;
        sink.cbMax = bound;
        ReplyReader reader(&sink);
        size_t used;
        reader.Feed(answer.data(), answer.size(), &used);
        if (bound < text.size()) {
            EXPECT_EQ(reader.Current(), ReplyReader::REPLY_TOO_LONG) << bound;
            EXPECT_LE(sink.str.size(), bound);
        } else {
            EXPECT_EQ(reader.Current(), ReplyReader::REPLY_DONE) << bound;
            EXPECT_EQ(sink.str, text);
        }
    }
}

}  // namespace
