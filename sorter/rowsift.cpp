/*
 * rowsift.cpp - sorts the lines of a text file, or of standard input, and
 * writes them to standard output.
 *
 *   rowsift [file] [-<col>] [-R] [-F] [-G] [-U]
 *
 * Exit status: 0 lines written (or usage shown), 11 no usable input file,
 * 99 out of memory.  No message is ever printed.
 */
#include "rowsift.h"

#include <cstdlib>

int main(int argc, char *argv[])
{
    char *pszFile = ScanArguments(argc, argv);

    LINEBLOCK block;
    ReadLineBlock(pszFile, stdin, &block);
    SortLineBlock(&block);
    WriteLineBlock(&block, stdout);
    FreeLineBlock(&block);
    exit(0);
}
