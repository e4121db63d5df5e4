/*
 * rowsift.cpp - sorts the lines of a text file, or of standard input, and
 * writes them to standard output.
 *
 *   rowsift [file] [-<col>] [-R] [-F] [-G] [-U]
 *
 * Exit status: 0 lines written (or usage shown), 11 no usable input file,
 * 12 a write of the output failed (a full disk, a file too large; a closed
 * pipe ends the output with 0), 99 out of memory or temporary space.  No
 * message is ever printed.
 *
 * The environment variable ROWSIFT_MEMORY sets the memory budget (see
 * ChooseMemoryBudget); input beyond it is sorted in runs spilled to a
 * temporary file in $TMPDIR, else /tmp.
 */
#include "fastsort.h"

#include <csignal>
#include <cstdlib>

namespace {

/* A write past the file-size limit (ulimit -f) fails with EFBIG rather than
 * ending the process, so that it ends with 12 (output) or 99 (spill file)
 * as any other failed write.  A handler rather than SIG_IGN, as for
 * SIGPIPE: nothing started later inherits it. */
void OnFileTooLarge(int)
{
}

void CatchFileTooLarge()
{
    struct sigaction sa = {};
    sa.sa_handler = OnFileTooLarge;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGXFSZ, &sa, nullptr);
}

} // namespace

int main(int argc, char *argv[])
{
    CatchFileTooLarge();
    char *pszFile = ScanArguments(argc, argv);

    LINEBLOCK block;
    ReadLineBlock(pszFile, stdin, ChooseMemoryBudget(getenv("ROWSIFT_MEMORY")), &block);
    WriteLineBlock(&block, stdout);
    FreeLineBlock(&block);
    exit(0);
}
