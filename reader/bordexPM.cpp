/*
 * bordexpm - background helper of bordex: fetches the clipboard text.
 *
 * bordex starts it as a child session with one argument "%d;%d;%d;%d": the
 * address of a gettable shared object of bordex, that address shifted right
 * by 16, the write handle of a pipe, that handle shifted right by 16.  It
 * copies the clipboard's text with its NUL to the start of the object,
 * writes the size (NUL included) as one 4-byte word on the pipe and ends
 * with 0.  Any failure ends it with 8 before anything is written on the
 * pipe.  It prints nothing and never changes the clipboard.
 */

#include <cassert>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "crt.h"
#include "os2.h"

static HAB  hab;            /* anchor block */
static HMQ  hmq;            /* message queue */
static BOOL fClipbrdOpen;   /* we hold the clipboard open */

static BOOL ParseExchange(const char *pszArg, PVOID *ppBase, PHFILE phpipe);
static void exitfunc(ULONG ulTermCode);

int main(int argc, char *argv[])
{
    ULONG ulFormat = 0;
    PVOID pBase;
    HFILE hpipe;
    PSZ   pszText;
    ULONG ulClipbrdSize;
    ULONG ulActual = 0;

    if (argc != 2)
        exit(EXIT_FAILURE);
    if (!ParseExchange(argv[1], &pBase, &hpipe))
        exit(EXIT_FAILURE);

    if (DosExitList(0x9F00 | EXLST_ADD, exitfunc) != NO_ERROR)
        exit(EXIT_FAILURE);

    hab = WinInitialize(0);
    if (hab == NULLHANDLE)
        exit(EXIT_FAILURE);
    hmq = WinCreateMsgQueue(hab, 0);
    if (hmq == NULLHANDLE)
        exit(EXIT_FAILURE);

    if (!WinQueryClipbrdFmtInfo(hab, CF_TEXT, &ulFormat))
        exit(EXIT_FAILURE);
    fClipbrdOpen = WinOpenClipbrd(hab);
    if (!fClipbrdOpen)
        exit(EXIT_FAILURE);
    /* Only text stored by pointer can be exchanged; text that another
     * program registered in some other way is a failure like any other. */
    if (ulFormat != CFI_POINTER)
        exit(EXIT_FAILURE);

    pszText = (PSZ) (uintptr_t) WinQueryClipbrdData(hab, CF_TEXT);
    if (pszText == NULL)
        exit(EXIT_FAILURE);
    ulClipbrdSize = strlen(pszText) + 1;

    if (DosGetSharedMem(pBase, PAG_READ | PAG_WRITE) != NO_ERROR)
        exit(EXIT_FAILURE);
    if (DosSetMem(pBase, ulClipbrdSize, PAG_COMMIT | PAG_DEFAULT) != NO_ERROR)
        exit(EXIT_FAILURE);
    memcpy(pBase, pszText, ulClipbrdSize);

    if (DosWrite(hpipe, &ulClipbrdSize, sizeof ulClipbrdSize, &ulActual)
        != NO_ERROR)
        exit(EXIT_FAILURE);
    assert(ulActual == sizeof (ulClipbrdSize));

    return 0;
}

/* Reads the argument "%d;%d;%d;%d" (text behind the fourth number is
 * ignored) and rebuilds its two values, each as (second number << 16) |
 * first number: the base of the tool's object and the pipe's write
 * handle.  FALSE when the argument is not of that form. */
static BOOL ParseExchange(const char *pszArg, PVOID *ppBase, PHFILE phpipe)
{
    int iAddrLow, iAddrHigh, iPipeLow, iPipeHigh;

    if (sscanf(pszArg, "%d;%d;%d;%d",
               &iAddrLow, &iAddrHigh, &iPipeLow, &iPipeHigh) != 4)
        return FALSE;
    *ppBase = (PVOID) (uintptr_t) (((ULONG) iAddrHigh << 16) | (ULONG) iAddrLow);
    *phpipe = ((ULONG) iPipeHigh << 16) | (ULONG) iPipeLow;
    return TRUE;
}

/* The exit-list routine: closes the clipboard and lets go of the
 * desktop, whatever way the process ends. */
static void exitfunc(ULONG ulTermCode)
{
    (void) ulTermCode;

    if (fClipbrdOpen) {
        assert(hab != NULLHANDLE);
        WinCloseClipbrd(hab);
    }
    if (hmq != NULLHANDLE)
        WinDestroyMsgQueue(hmq);
    if (hab != NULLHANDLE)
        WinTerminate(hab);

    DosExitList(EXLST_EXIT, exitfunc);
}
