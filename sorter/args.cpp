/*
 * args.cpp - the command line: usage banner and argument scan.
 */
#include "rowsift.h"

#include <cstdlib>
#include <cstring>

/* -------------------------------------------------------------- ShowUsage */

void ShowUsage()
{
    printf("\n\n     Rowsift  by Quillern");
    printf("\n   ROWSIFT file -<col> -R -F -G -U >>out\n");
    printf("\n     Examples:");
    printf("\n   ROWSIFT some.txt");
    printf("\n   TYPE  some.txt | ROWSIFT | MORE");
    printf("\n   ROWSIFT some.txt -2 -R -U >Sorted.out\n");
    printf("\n    -2 sort from 2.columne");
    printf("\n    -R Reverse sort ");
    printf("\n    -F Float numbers sort");
    printf("\n    -G Ger dates sort  - Tag.Monat.Jahr");
    printf("\n    -U USA dates sort  - month-day-year\n");
    exit(0);
}

/* ------------------------------------------------------------ ShowVersion */

void ShowVersion()
{
    printf("rowsift (bordex kit) %s\n", BORDEX_KIT_VERSION);
    exit(0);
}

/* ------------------------------------------------------------- ReadColumn */

int32_t ReadColumn(const char *pszArg)
{
    /* Read as atoi does: blanks, one sign, decimal digits.  A number beyond
     * 32 bits is taken as the 32-bit limit, so a huge column lies past the
     * end of every line. */
    const char *p = pszArg;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r'))
        p++;
    bool fNegative = *p == '-';
    if (*p == '+' || *p == '-')
        p++;
    int64_t lValue = 0;
    for (; *p >= '0' && *p <= '9'; p++)
        if (lValue <= INT32_MAX)
            lValue = lValue * 10 + (*p - '0');
    if (fNegative)
        lValue = -lValue;
    if (lValue > INT32_MAX)
        lValue = INT32_MAX;
    if (lValue < INT32_MIN)
        lValue = INT32_MIN;

    /* -N is the offset N-1; -0, -1 and everything else give 0. */
    int64_t lColumn = -lValue;
    if (lColumn > 0)
        lColumn--;
    if (lColumn < 0)
        lColumn = -lColumn;
    return static_cast<int32_t>(lColumn);
}

/* ---------------------------------------------------------- ScanArguments */

char *ScanArguments(int argc, char *argv[])
{
    char *pszFile = nullptr;
    for (int i = 1; i < argc; i++) {
        char *pszArg = argv[i];
        /* The two long options every tool answers, as whole arguments and
         * spelt exactly so; any other spelling (--HELP, --he) is a column
         * option as before. */
        if (strcmp(pszArg, "--help") == 0)
            ShowUsage();
        if (strcmp(pszArg, "--version") == 0)
            ShowVersion();
        for (char *p = pszArg; *p != '\0'; p++)
            if (*p >= 'a' && *p <= 'z')
                *p = static_cast<char>(*p - 'a' + 'A');

        if (pszArg[0] != '-' && pszArg[0] != '/') {
            pszFile = pszArg;
            continue;
        }
        switch (pszArg[1]) {
        case '?':
        case 'H':
            ShowUsage();
        case 'R':
            chDirection = -1;
            break;
        case 'F':
            fFloatSort = true;
            break;
        case 'G':
            fDateSort = true;
            break;
        case 'U':
            fDateSort = true;
            fUsaDates = true;
            break;
        default:
            iColumn = ReadColumn(pszArg);
            break;
        }
    }
    return pszFile;
}
