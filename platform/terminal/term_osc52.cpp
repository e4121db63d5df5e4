/*
 * term_osc52.cpp - making the terminal's clipboard sequences and reading
 * its answer (term_osc52.h).
 *
 * tmux takes an OSC 52 from a pane only with set-clipboard on; with
 * allow-passthrough on it hands on what stands in its passthrough,
 * ESC P tmux; <the sequence, each ESC doubled> ESC \, to the terminal it
 * runs in.  Both forms are sent, so the text arrives with either setting
 * (with both on, the terminal is given the same text twice).
 *
 * GNU screen hands on the inside of ESC P ... ESC \ to its terminal, up to
 * a length; the sequence is cut into pieces, each in a string of its own,
 * which the terminal sees joined again.
 */

#include "term_osc52.h"

namespace term {

namespace {

const char achBase64[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

const char szPrefix[] = "\x1b]52;";
const size_t CCH_PREFIX = sizeof szPrefix - 1;
/* The selection the kit reads and writes: the clipboard.  An answer may
 * also name none: tmux answers so, from its paste buffer. */
const char szSelection[] = "c";
/* A longer selection parameter is no answer of a sane terminal. */
const size_t CCH_SELECTION_MAX = 16;
/* Decoded bytes gathered before they go to the sink. */
const size_t CB_OUT_BATCH = 65536;

const char CH_ESC = '\x1b';
const char CH_BEL = '\x07';

/* The value of a base64 character; -1 for any other byte. */
int Base64Value(unsigned char ch)
{
    if (ch >= 'A' && ch <= 'Z')
        return ch - 'A';
    if (ch >= 'a' && ch <= 'z')
        return ch - 'a' + 26;
    if (ch >= '0' && ch <= '9')
        return ch - '0' + 52;
    if (ch == '+')
        return 62;
    if (ch == '/')
        return 63;
    return -1;
}

} /* namespace */

const char szQuery[] = "\x1b]52;c;?\x07";

/* ========================================================== writing */

void AppendBase64(std::string *pstr, const void *pv, size_t cb)
{
    const unsigned char *pb = (const unsigned char *) pv;
    size_t i = 0;

    pstr->reserve(pstr->size() + (cb + 2) / 3 * 4);
    for (; i + 3 <= cb; i += 3) {
        unsigned long ul = (unsigned long) pb[i] << 16 | pb[i + 1] << 8 | pb[i + 2];
        pstr->push_back(achBase64[ul >> 18 & 63]);
        pstr->push_back(achBase64[ul >> 12 & 63]);
        pstr->push_back(achBase64[ul >> 6 & 63]);
        pstr->push_back(achBase64[ul & 63]);
    }
    if (cb - i == 1) {
        unsigned long ul = (unsigned long) pb[i] << 16;
        pstr->push_back(achBase64[ul >> 18 & 63]);
        pstr->push_back(achBase64[ul >> 12 & 63]);
        pstr->append("==");
    } else if (cb - i == 2) {
        unsigned long ul = (unsigned long) pb[i] << 16 | pb[i + 1] << 8;
        pstr->push_back(achBase64[ul >> 18 & 63]);
        pstr->push_back(achBase64[ul >> 12 & 63]);
        pstr->push_back(achBase64[ul >> 6 & 63]);
        pstr->push_back('=');
    }
}

std::string SetSequence(const std::string &strBase64, Wrap wrap)
{
    std::string strPlain = szPrefix;
    std::string str;

    strPlain += szSelection;
    strPlain += ';';
    strPlain += strBase64;
    strPlain += CH_BEL;
    switch (wrap) {
    case WRAP_NONE:
        return strPlain;
    case WRAP_TMUX:
        str.reserve(2 * strPlain.size() + 16);
        str = strPlain;
        str += "\x1bPtmux;";
        for (char ch : strPlain) {
            if (ch == CH_ESC)
                str += CH_ESC;
            str += ch;
        }
        str += "\x1b\\";
        return str;
    case WRAP_SCREEN:
        str.reserve(strPlain.size() + strPlain.size() / CCH_SCREEN_PIECE * 4 + 8);
        for (size_t i = 0; i < strPlain.size(); i += CCH_SCREEN_PIECE) {
            str += "\x1bP";
            str.append(strPlain, i, CCH_SCREEN_PIECE);
            str += "\x1b\\";
        }
        return str;
    }
    return strPlain;
}

/* ========================================================== reading */

bool ReplyReader::Flush()
{
    bool fDone = pSink->Append(strOut.data(), strOut.size());

    strOut.clear();
    return fDone;
}

ReplyReader::State ReplyReader::Feed(const char *pch, size_t cb, size_t *pcbUsed)
{
    size_t i = 0;

    for (; i < cb && state == REPLY_MORE; i++) {
        const unsigned char ch = (unsigned char) pch[i];

        switch (step) {
        case STEP_PREFIX:
            if (ch != (unsigned char) szPrefix[iPrefix])
                Fail(REPLY_NOT_OSC52);
            else if (++iPrefix == CCH_PREFIX)
                step = STEP_SELECTION;
            break;

        case STEP_SELECTION:
            if (ch == ';') {
                if (!strSelection.empty() && strSelection != szSelection)
                    Fail(REPLY_WRONG_SELECTION);
                step = STEP_TEXT;
            } else if (ch == CH_BEL || ch == CH_ESC) {
                Fail(REPLY_NOT_OSC52);
            } else if (strSelection.size() == CCH_SELECTION_MAX) {
                Fail(REPLY_WRONG_SELECTION);
            } else {
                strSelection += (char) ch;
            }
            break;

        case STEP_TEXT:
        case STEP_PADDED:
            if (ch == CH_BEL || ch == CH_ESC) {
                /* The text ends with a whole group of four. */
                if (cQuad != 0) {
                    Fail(REPLY_BAD_BASE64);
                } else if (!Flush()) {
                    Fail(REPLY_SINK_FAILED);
                } else if (ch == CH_BEL) {
                    state = REPLY_DONE;
                } else {
                    step = STEP_ST;
                }
                break;
            }
            if (step == STEP_PADDED) {
                Fail(REPLY_BAD_BASE64);        /* text after the padding */
                break;
            }
            if (ch == '=') {
                /* Only the last one or two of a group are padding. */
                if (cQuad < 2) {
                    Fail(REPLY_BAD_BASE64);
                    break;
                }
                cPad++;
                aQuad[cQuad++] = 0;
            } else {
                int iValue = Base64Value(ch);

                if (iValue < 0 || cPad > 0) {
                    Fail(REPLY_BAD_BASE64);
                    break;
                }
                aQuad[cQuad++] = (unsigned) iValue;
            }
            if (cQuad == 4) {
                unsigned long ul = (unsigned long) aQuad[0] << 18 | aQuad[1] << 12 |
                                   aQuad[2] << 6 | aQuad[3];
                size_t cbGroup = (size_t) (3 - cPad);

                /* The bits beyond the text's bytes are zero, so every text
                 * has exactly one form. */
                if ((cPad == 1 && (aQuad[2] & 0x3) != 0) ||
                    (cPad == 2 && (aQuad[1] & 0xF) != 0)) {
                    Fail(REPLY_BAD_BASE64);
                    break;
                }
                if (cbGroup > pSink->cbMax - pSink->cb ||
                    strOut.size() > pSink->cbMax - pSink->cb - cbGroup) {
                    Fail(REPLY_TOO_LONG);
                    break;
                }
                strOut.push_back((char) (ul >> 16));
                if (cbGroup > 1)
                    strOut.push_back((char) (ul >> 8 & 0xFF));
                if (cbGroup > 2)
                    strOut.push_back((char) (ul & 0xFF));
                if (cPad > 0)
                    step = STEP_PADDED;
                cQuad = 0;
                if (strOut.size() >= CB_OUT_BATCH && !Flush())
                    Fail(REPLY_SINK_FAILED);
            }
            break;

        case STEP_ST:
            if (ch == '\\')
                state = REPLY_DONE;
            else
                Fail(REPLY_NOT_OSC52);
            break;
        }
    }
    *pcbUsed = i;
    return state;
}

} /* namespace term */
