/*
 * term_osc52.h - the terminal's clipboard control sequence (OSC 52): the
 * sequence that sets or empties it, wrapped for tmux or GNU screen in
 * front of the terminal, the query, and the strict reader of the
 * terminal's answer.  Nothing here touches a terminal: the side
 * (term_client.cpp) writes and reads, these functions make and check
 * bytes, so they can be tested and fuzzed alone.
 */
#ifndef TERM_OSC52_H
#define TERM_OSC52_H

#include <cstddef>
#include <string>

#include "bridge_internal.h"

namespace term {

/* What stands between the program and the terminal. */
enum Wrap {
    WRAP_NONE,      /* the terminal itself */
    WRAP_TMUX,      /* tmux: sent plain (set-clipboard on) and in tmux's
                       passthrough (allow-passthrough on) */
    WRAP_SCREEN,    /* GNU screen: in screen's passthrough, in pieces */
};

/* The longest piece of the sequence put in one passthrough string of
 * screen, which keeps a string to 768 bytes since 4.2.1, 512 in 4.2.0 and
 * 256 before: a piece with its ESC P and ESC \ fits the smallest. */
const size_t CCH_SCREEN_PIECE = 252;

/* The base64 form (RFC 4648, with padding) of cb bytes, appended. */
void AppendBase64(std::string *pstr, const void *pv, size_t cb);

/* The bytes that set the clipboard to the text whose base64 form is
 * strBase64 (empty: an empty text, which empties it), as the terminal
 * behind wrap takes them: ESC ] 52 ; c ; <base64> BEL. */
std::string SetSequence(const std::string &strBase64, Wrap wrap);

/* The question for the clipboard's text: ESC ] 52 ; c ; ? BEL. */
extern const char szQuery[];

/* Reads the answer to szQuery a piece at a time, strictly:
 * ESC ] 52 ; c ; <base64> (or ESC ] 52 ; ; <base64>, naming no selection,
 * as tmux answers) and BEL or ESC \, the base64 with its padding
 * and no bits beyond the text's bytes; the text goes to the sink as it is
 * decoded, at most sink.cbMax bytes. */
class ReplyReader {
public:
    enum State {
        REPLY_MORE,             /* good so far; the answer goes on */
        REPLY_DONE,             /* a whole answer: the text is in the sink */
        REPLY_NOT_OSC52,        /* no answer to the question */
        REPLY_WRONG_SELECTION,  /* the answer is about another selection */
        REPLY_BAD_BASE64,       /* its text is not well-formed base64 */
        REPLY_TOO_LONG,         /* its text is longer than sink.cbMax */
        REPLY_SINK_FAILED,      /* the sink took no more (memory) */
    };

    explicit ReplyReader(bridge::Sink *pSink) : pSink(pSink) {}

    /* Takes bytes of the answer; *pcbUsed tells how many were part of it
     * (what follows a whole answer is not).  Once the state is no longer
     * REPLY_MORE, further calls change nothing. */
    State Feed(const char *pch, size_t cb, size_t *pcbUsed);
    State Current() const { return state; }

private:
    enum Step { STEP_PREFIX, STEP_SELECTION, STEP_TEXT, STEP_PADDED,
                STEP_ST };

    bool Flush();
    State Fail(State stateFailed) { return state = stateFailed; }

    bridge::Sink *pSink;
    State         state = REPLY_MORE;
    Step          step = STEP_PREFIX;
    size_t        iPrefix = 0;        /* bytes of the prefix matched */
    std::string   strSelection;
    unsigned      aQuad[4] = {};      /* the values of a group of four */
    int           cQuad = 0;
    int           cPad = 0;           /* '=' seen in the group */
    std::string   strOut;             /* decoded, not yet in the sink */
};

} /* namespace term */

#endif /* TERM_OSC52_H */
