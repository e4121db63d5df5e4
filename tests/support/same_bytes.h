// Comparing outputs that may be large: equal or not, and on a difference
// where the first one lies.  GoogleTest's EXPECT_EQ on two long texts of
// many lines builds a line diff whose memory grows with the product of the
// line counts (gigabytes for a few tens of thousands of lines); SameBytes
// shows two short excerpts instead, whatever the sizes.
//
//     EXPECT_TRUE(testsupport::SameBytes(r.out, text)) << "read back";
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "process.h"

namespace testsupport {

namespace detail {

// Up to 120 bytes of bytes from `from`, ending at the line's end (shown)
// or where the bytes end ("<end>").
inline std::string LineExcerpt(const std::string &bytes, size_t from)
{
    from = std::min(from, bytes.size());
    size_t lineEnd = bytes.find('\n', from);
    size_t to = std::min({lineEnd == std::string::npos ? bytes.size() : lineEnd + 1,
                          from + 120, bytes.size()});
    std::string shown = "\"" + Printable(bytes.substr(from, to - from)) + "\"";
    if (to == bytes.size())
        shown += "<end>";
    return shown;
}

}  // namespace detail

// Success when actual and expected hold the same bytes.  Otherwise the
// message gives both sizes, the offset of the first byte that differs (or
// where the shorter one ends), the number of its line, and that line of
// each from a little before the difference.
inline ::testing::AssertionResult SameBytes(const std::string &actual,
                                            const std::string &expected)
{
    size_t common = std::min(actual.size(), expected.size());
    size_t at = static_cast<size_t>(
        std::mismatch(actual.begin(), actual.begin() + static_cast<long>(common),
                      expected.begin()).first - actual.begin());
    if (at == common && actual.size() == expected.size())
        return ::testing::AssertionSuccess();

    size_t lineStart = at == 0 ? 0 : expected.rfind('\n', at - 1);
    lineStart = lineStart == std::string::npos ? 0 : lineStart + 1;
    size_t line = 1 + static_cast<size_t>(
        std::count(expected.begin(), expected.begin() + static_cast<long>(at), '\n'));
    size_t from = std::max(lineStart, at >= 40 ? at - 40 : 0);

    return ::testing::AssertionFailure()
           << actual.size() << " bytes, expected " << expected.size() << "; first difference at byte "
           << at << ", in line " << line << " (from byte " << lineStart << "); from byte " << from
           << ": got " << detail::LineExcerpt(actual, from) << ", expected "
           << detail::LineExcerpt(expected, from);
}

}  // namespace testsupport
