/*
 * rowsift.h - the line sorter.
 *
 * One behaviour, written twice:
 *
 *   the reference (reference.cpp) is the plain definition of which lines are
 *   kept and how they order: ReadLines keeps a copy of every line, SortLines
 *   sorts the copies with qsort and CompareLines (lines that compare equal
 *   keep their input order), WriteLines writes them.  The program does not
 *   run it: the tests and the fuzz targets hold the fast path to it.
 *
 *   the fast path (fastsort.h) is what the program runs.  It reads the input
 *   in large chunks, cuts and sorts them into runs on every core while the
 *   reading goes on, spills runs to a temporary file when they outgrow the
 *   memory budget, and merges the runs into the output.  It orders lines by
 *   a prepared key per line (runs.cpp), not by CompareLines, so that most
 *   comparisons never touch the lines themselves.
 *
 * Both take the input and cut its lines with source.cpp, and read numbers
 * and dates with the field readers of fields.cpp: a change there changes
 * both.  A change to the order itself must be made in CompareLines and in
 * the fast path's keys (runs.cpp) alike; the differential tests and the
 * fuzz target fail until the two agree again.
 */
#ifndef ROWSIFT_H
#define ROWSIFT_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

/* Exit statuses besides 0. */
const int EXIT_NO_INPUT = 11;       /* no usable input file */
const int EXIT_NO_OUTPUT = 12;      /* a write failed (but on a closed pipe) */
const int EXIT_NO_MEMORY = 99;      /* out of memory or temporary space (no message) */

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

/* ------------------------------------------------- command line (args.cpp) */

/* Writes the usage banner to standard output; ends the process with 0. */
[[noreturn]] void ShowUsage();

/* Writes the program's name and the kit's version; ends the process with 0. */
[[noreturn]] void ShowVersion();

/* The column offset that a column option argument gives (0..2147483647). */
int32_t ReadColumn(const char *pszArg);

/* Upper-cases every argument in place, sets the sort settings and returns
 * the last file name (null when there is none).  Options ? and H, and the
 * argument --help, show the banner and end the process; --version shows
 * the version. */
char *ScanArguments(int argc, char *argv[]);

/* ------------------------------------------- the input's lines (source.cpp) */

/* The input: standard input when it is not a character device and can be
 * read (open, not a directory, not open for writing only), else the named
 * file opened as a text stream.  Ends the process with status 11 when
 * there is no name or the file cannot be opened. */
FILE *OpenSource(const char *pszFile, FILE *pfStdin);

/* Bytes of the piece of input at p (cbLeft bytes there) that one read of
 * LINE_BUF_SIZE bytes delivers: up to and including the first LF, at most
 * LINE_BUF_SIZE - 1. */
size_t PieceLength(const char *p, size_t cbLeft);

/* Length of the line p[0..cch) once trailing control characters are cut. */
size_t TrimLength(const char *p, size_t cch);

/* Length of the line kept from a piece: its text ends at the first NUL,
 * then trailing control characters go (0 when nothing is kept). */
size_t KeptLength(const char *p, size_t cbPiece);

/* --------------------------------------------- field readers (fields.cpp) */

/* Each reads the text p[0..pEnd) and never a byte at or past pEnd. */

/* Number reading as atof does it, without the hexadecimal form. */
double ReadFloat(const char *p, const char *pEnd);

/* One date field read as strtol does it in base 10, clamped to 32 bits;
 * *ppNumEnd is where the number ended (p when there were no digits). */
int32_t ReadDateField(const char *p, const char *pEnd, const char **ppNumEnd);

/* The date key of the text at pCol (computed in 64 bits, so it does not
 * overflow); *ppText is where a tie goes on comparing as text. */
int64_t ReadDateKey(const char *pCol, const char *pEnd, const char **ppText);

/* Case-insensitive comparison of two texts: difference of the first pair of
 * bytes that differ after mapping A-Z to a-z; when one text is a prefix of
 * the other, the shorter comes first (below 0); 0 when both are equal. */
int CompareText(const char *pA, size_t cchA, const char *pB, size_t cchB);

/* ------------------------------------------- the reference (reference.cpp) */

extern char **apszLines;        /* line copies in input order, or null */
extern int32_t cLines;          /* number of lines in apszLines */

/* Reads every line of the input into apszLines; returns cLines.  Ends the
 * process with status 11 or 99 on failure. */
int32_t ReadLines(const char *pszFile, FILE *pfStdin);

/* The order of two lines: a and b point to entries of a table of line
 * pointers.  Below 0 when a's line comes first, above 0 when b's does. */
int CompareLines(const void *a, const void *b);

/* Sorts apszLines with qsort and CompareLines; lines that compare equal
 * keep their input order.  Ends the process with status 99 without memory. */
void SortLines();

/* Writes each line of apszLines followed by "\n" to pf. */
void WriteLines(FILE *pf);

/* Frees the line copies and the table; apszLines null, cLines 0 again. */
void FreeLines();

#endif
