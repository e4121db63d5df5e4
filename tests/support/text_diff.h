// Comparing large texts in bounded memory: equal or not, and where not, the
// first line that differs with its offset.  For tests whose outputs run to
// megabytes, where a whole-text EXPECT_EQ would build a line diff growing
// with the square of the line count:
//
//     EXPECT_EQ(testsupport::FirstDifference(got, expected), "") << context;
//
// Also usable where there is no GoogleTest (the fuzz targets).
#pragma once

#include "process.h"

#include <algorithm>
#include <string>

namespace testsupport {

// "" when the two texts are equal; else one line naming the first line that
// differs (counted from 1, lines ending in LF) and the byte offset where it
// starts, with that line of each text, printable and shortened, and the
// sizes of both texts.
inline std::string FirstDifference(const std::string &strGot, const std::string &strExpected)
{
    if (strGot == strExpected)
        return "";
    size_t cbCommon = std::min(strGot.size(), strExpected.size());
    size_t off = static_cast<size_t>(
        std::mismatch(strGot.begin(), strGot.begin() + static_cast<std::ptrdiff_t>(cbCommon),
                      strExpected.begin()).first - strGot.begin());
    size_t offLine = off == 0 ? 0 : strGot.rfind('\n', off - 1);
    offLine = offLine == std::string::npos || off == 0 ? 0 : offLine + 1;
    size_t iLine = static_cast<size_t>(std::count(strGot.begin(), strGot.begin() + static_cast<std::ptrdiff_t>(offLine), '\n')) + 1;
    auto LineAt = [offLine](const std::string &str) {
        if (offLine >= str.size())
            return std::string("(end of text)");
        size_t offEnd = str.find('\n', offLine);
        size_t cch = (offEnd == std::string::npos ? str.size() : offEnd + 1) - offLine;
        return "\"" + Printable(str.substr(offLine, std::min<size_t>(cch, 200))) + (cch > 200 ? "...\"" : "\"");
    };
    return "line " + std::to_string(iLine) + " (byte " + std::to_string(offLine) + ") differs: " +
           LineAt(strGot) + " where " + LineAt(strExpected) + " was expected (" +
           std::to_string(strGot.size()) + " bytes against " + std::to_string(strExpected.size()) + ")";
}

}  // namespace testsupport
