/*
 * rowsift.cpp - sorts the lines of a text file, or of standard input, and
 * writes them to standard output.
 *
 *   rowsift [file] [-<col>] [-R] [-F] [-G] [-U]
 *
 * Exit status: 0 lines written (or usage shown), 11 no usable input file,
 * 99 out of memory or temporary space.  No message is ever printed.
 *
 * The environment variable ROWSIFT_MEMORY sets the memory budget (see
 * ChooseMemoryBudget); input beyond it is sorted in runs spilled to a
 * temporary file in $TMPDIR, else /tmp.
 */
#include "fastsort.h"

#include <cstdlib>

int main(int argc, char *argv[])
{
    char *pszFile = ScanArguments(argc, argv);

    LINEBLOCK block;
    ReadLineBlock(pszFile, stdin, ChooseMemoryBudget(getenv("ROWSIFT_MEMORY")), &block);
    WriteLineBlock(&block, stdout);
    FreeLineBlock(&block);
    exit(0);
}
