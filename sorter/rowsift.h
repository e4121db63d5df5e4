/*
 * rowsift.h - the line sorter: sort settings, line intake, the order of two
 * lines, and the fast path that the program runs.
 *
 * The plain routines (ReadLines, CompareLines and the sort with qsort over
 * apszLines) are the definition of which lines are kept and how they order.
 * The program itself runs the fast path (ReadLineBlock, SortLineBlock,
 * WriteLineBlock), which keeps the lines in one block, prepares a key per
 * line and sorts with both cores; it gives the same output, with lines that
 * compare equal in their input order.
 */
#ifndef ROWSIFT_H
#define ROWSIFT_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

/* Exit statuses besides 0. */
const int EXIT_NO_INPUT = 11;       /* no usable input file */
const int EXIT_NO_MEMORY = 99;      /* out of memory (no message) */

/* Bytes of one read: a read delivers at most LINE_BUF_SIZE - 1 of them. */
const int LINE_BUF_SIZE = 4096;

/* ---------------------------------------------------------- sort settings */

extern int32_t iColumn;         /* offset of the first byte compared */
extern signed char chDirection; /* +1, or -1 for reverse order */
extern bool fFloatSort;         /* compare as floating-point numbers */
extern bool fDateSort;          /* compare as dates */
extern bool fUsaDates;          /* dates are month-day-year */

/* Resets the settings to their values before the argument scan. */
void ResetSettings();

/* ---------------------------------------------------------- command line */

/* Writes the usage banner to standard output; ends the process with 0. */
[[noreturn]] void ShowUsage();

/* The column offset that a column option argument gives (0..2147483647). */
int32_t ReadColumn(const char *pszArg);

/* Upper-cases every argument in place, sets the sort settings and returns
 * the last file name (null when there is none).  Options ? and H show the
 * banner and end the process. */
char *ScanArguments(int argc, char *argv[]);

/* ----------------------------------------------------------- line intake */

extern char **apszLines;        /* line copies in input order, or null */
extern int32_t cLines;          /* number of lines in apszLines */

/* The input: standard input when it is not a character device, else the
 * named file opened as a text stream.  Ends the process with status 11 when
 * there is no name or the file cannot be opened. */
FILE *OpenSource(const char *pszFile, FILE *pfStdin);

/* Length of the line p[0..cch) once trailing control characters are cut. */
size_t TrimLength(const char *p, size_t cch);

/* Reads every line of the input into apszLines; returns cLines.  Ends the
 * process with status 11 or 99 on failure. */
int32_t ReadLines(const char *pszFile, FILE *pfStdin);

/* Frees the line copies and the table; apszLines null, cLines 0 again. */
void FreeLines();

/* ---------------------------------------------------------- line ordering */

/* Number reading as atof does it, without the hexadecimal form. */
double ReadFloat(const char *psz);

/* One date field read as strtol does it in base 10, clamped to 32 bits;
 * *ppszEnd is where the number ended (psz when there were no digits). */
int32_t ReadDateField(const char *psz, const char **ppszEnd);

/* The date key of the text at pszCol (computed in 64 bits, so it does not
 * overflow); *ppszText is where a tie goes on comparing as text. */
int64_t ReadDateKey(const char *pszCol, const char **ppszText);

/* Case-insensitive comparison of two texts: difference of the first pair of
 * bytes that differ after mapping A-Z to a-z, 0 when both end together. */
int CompareText(const char *pszA, const char *pszB);

/* The order of two lines: a and b point to entries of a table of line
 * pointers.  Below 0 when a's line comes first, above 0 when b's does. */
int CompareLines(const void *a, const void *b);

/* --------------------------------------------------------------- fast path */

struct LINERUN;
struct SORTJOB;

/* The kept lines of the input in one block, each as its length, its bytes
 * and a NUL, cut into runs.  Sorting puts the lines of each run
 * in their sorted order in place; writing merges the runs. */
struct LINEBLOCK {
    char *pchText;          /* lines, NUL after each, zero padding at the end */
    size_t cbText;          /* bytes used in pchText */
    size_t cbTextMax;       /* bytes mapped for pchText */
    size_t cLines;
    LINERUN *aRuns;
    size_t cRuns;
    size_t cRunsMax;
    uint32_t *aoffFences;   /* where every 16th line of each sorted run starts */
    size_t cFences;
    size_t cFencesMax;
    bool fUnordered;        /* the comparison is no consistent order here */
    SORTJOB *pJob;          /* sorting under way, from ReadLineBlock on */
};

/* Reads the input (chosen as OpenSource does) into the block and starts
 * sorting its runs meanwhile; SortLineBlock must follow.  Ends the process
 * with status 11 or 99 on failure. */
void ReadLineBlock(const char *pszFile, FILE *pfStdin, LINEBLOCK *pBlock);

/* Finishes sorting every run of the block by the current settings. */
void SortLineBlock(LINEBLOCK *pBlock);

/* Merges the sorted runs and writes the lines, each followed by "\n", to pf. */
void WriteLineBlock(const LINEBLOCK *pBlock, FILE *pf);

/* Releases the block's memory. */
void FreeLineBlock(LINEBLOCK *pBlock);

#endif
