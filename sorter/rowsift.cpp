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
#include <ctime>
static double Now(){timespec t; clock_gettime(CLOCK_MONOTONIC,&t); return t.tv_sec+t.tv_nsec/1e9;}

int main(int argc, char *argv[])
{
    char *pszFile = ScanArguments(argc, argv);

    LINEBLOCK block;
    double t0=Now();
    ReadLineBlock(pszFile, stdin, ChooseMemoryBudget(getenv("ROWSIFT_MEMORY")), &block);
    double t1=Now();
    WriteLineBlock(&block, stdout);
    fflush(stdout); double t2=Now(); if(getenv("RT")) fprintf(stderr,"read+sort %.3f merge+write %.3f\n",t1-t0,t2-t1);
    FreeLineBlock(&block);
    exit(0);
}
