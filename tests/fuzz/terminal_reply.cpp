// Fuzz target: the reader of the terminal's answer to the clipboard
// question.  The input is the answer's bytes, given to the reader in the
// pieces its first byte chooses, with a bound on the text from its second.
// Whatever the bytes: the text never passes the bound; pieces give the
// same result as the whole; and an accepted answer is exactly the answer
// the text would make (one form per text: no stray bits, no text after
// the padding).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "term_osc52.h"

namespace {

term::ReplyReader::State Read(const std::string &bytes, size_t piece, size_t cbMax,
                              std::string *pText, size_t *pUsed)
{
    bridge::Sink sink;
    sink.cbMax = cbMax;
    term::ReplyReader reader(&sink);
    size_t at = 0;
    *pUsed = 0;
    while (at < bytes.size()) {
        size_t n = bytes.size() - at < piece ? bytes.size() - at : piece, used = 0;
        reader.Feed(bytes.data() + at, n, &used);
        *pUsed += used;
        if (used < n)
            break;
        at += n;
    }
    *pText = sink.str;
    if (sink.str.size() > cbMax)
        abort();
    return reader.Current();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pb, size_t cb)
{
    if (cb < 2)
        return 0;
    const size_t piece = 1 + pb[0] % 17;
    const size_t cbMax = pb[1] == 255 ? SIZE_MAX : pb[1] * 4;
    const std::string bytes(reinterpret_cast<const char *>(pb + 2), cb - 2);

    std::string whole, pieces;
    size_t usedWhole, usedPieces;
    auto stateWhole = Read(bytes, bytes.size() + 1, cbMax, &whole, &usedWhole);
    auto statePieces = Read(bytes, piece, cbMax, &pieces, &usedPieces);
    if (stateWhole != statePieces) {
        fprintf(stderr, "terminal_reply: %d whole, %d in pieces of %zu\n", stateWhole,
                statePieces, piece);
        abort();
    }
    if (stateWhole != term::ReplyReader::REPLY_DONE)
        return 0;
    if (whole != pieces || usedWhole != usedPieces)
        abort();
    // The answer as the text makes it, with the selection (c or none) and
    // the terminator the input had.
    std::string form = bytes.compare(0, 6, "\x1b]52;;") == 0 ? "\x1b]52;;" : "\x1b]52;c;";
    term::AppendBase64(&form, whole.data(), whole.size());
    form += bytes[usedWhole - 1] == '\x07' ? "\x07" : "\x1b\\";
    if (bytes.compare(0, usedWhole, form) != 0) {
        fprintf(stderr, "terminal_reply: accepted an answer in another form\n");
        abort();
    }
    return 0;
}
