// What the sorts write, as the tests and the fuzz target compare it: the
// bytes a text stream receives, and its lines in byte order (for output
// whose order of ties is not defined, such as around a NaN).  The tests
// compare outputs with testsupport::SameBytes (same_bytes.h), which reports
// the first differing line in bounded memory.
#pragma once

#include "crt.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

namespace sorttest {

// What a text stream written to by fn holds afterwards (lines end in CR LF,
// as in the program's output).
template <typename FN>
std::string Captured(FN fn)
{
    int fd = memfd_create("output", MFD_CLOEXEC);
    int fdRead = fd >= 0 ? dup(fd) : -1;
    FILE *pf = fdRead >= 0 ? crt::OpenTextStream(fd, "w") : nullptr;
    if (pf == nullptr)
        abort();
    fn(pf);
    fclose(pf);
    std::string str;
    char ach[65536];
    ssize_t cb;
    lseek(fdRead, 0, SEEK_SET);
    while ((cb = read(fdRead, ach, sizeof ach)) > 0)
        str.append(ach, static_cast<size_t>(cb));
    close(fdRead);
    return str;
}

// The CR LF-ended lines of an output, sorted bytewise.
inline std::vector<std::string> SortedLinesOf(const std::string &strOut)
{
    std::vector<std::string> aLines;
    size_t off = 0, offEnd;
    while ((offEnd = strOut.find("\r\n", off)) != std::string::npos) {
        aLines.push_back(strOut.substr(off, offEnd - off));
        off = offEnd + 2;
    }
    std::sort(aLines.begin(), aLines.end());
    return aLines;
}

// The same lines joined again, each ending in CR LF: an output whose order
// of ties is not defined, in a form to compare with SameBytes.
inline std::string SortedTextOf(const std::string &strOut)
{
    std::string str;
    for (const std::string &strLine : SortedLinesOf(strOut))
        str += strLine + "\r\n";
    return str;
}

}  // namespace sorttest
