/*
 * bordex - command-line access to the desktop clipboard.
 *
 * One run carries out one action: replace, prepend to or append to the
 * clipboard text from standard input, copy the clipboard text to standard
 * output, run it as a command, or empty the clipboard.  With no action
 * letter the action follows from which standard handles are redirected.
 *
 * The clipboard text is never read here: the background helper bordexpm
 * copies it into a shared object of ours and reports its size on a pipe
 * (FetchClipbrdText).  Writing and emptying happen here.
 *
 * Resources are acquired where they are needed and released in one place,
 * the exit-list routine CleanUp, whatever way the process ends.  Failures
 * are reported by ErrorExit: one line on standard error, status 8.
 */

#include <cassert>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>

#include "crt.h"
#include "os2.h"

/* ------------------------------------------------------------ constants */

#define HF_STDIN   0          /* handles under the standard streams */
#define HF_STDOUT  1

#define INPUT_RESERVE     0x4000000UL  /* 64 MiB of address space for input */
#define INPUT_FIRST_COMMIT 4096UL      /* first stretch; each next one doubles */
#define READER_RESERVE    0x4000000UL  /* 64 MiB object the reader fills */
#define PIPE_SIZE         4            /* room for the one size word */
#define CTRL_Z            0x1A

#define EXIT_USAGE        1

static const char szOptions[]   = "?acehprwxACEHPRWX";
static const char szReaderPgm[] = "bordexpm.exe";
static const char szTermQueue[] = "\\QUEUES\\SG\\CLIPBOARD";

enum ACTION : UCHAR {
    ACTION_NONE    = 0,
    ACTION_APPEND  = 1,
    ACTION_CLEAR   = 2,
    ACTION_EXECUTE = 3,
    ACTION_PREPEND = 4,
    ACTION_READ    = 5,
    ACTION_WRITE   = 6
};

/* ---------------------------------------------------------------- state */

static PSZ    pszProgName;        /* argv[0], prefix of every error line */
static BOOL   fStdinRedirected;   /* standard input is not a character device */
static BOOL   fStdoutRedirected;  /* standard output is not a character device */
static ACTION action;             /* the one action of this run */
static BOOL   fEcho;              /* pass the text on to standard output too */
static HAB    hab;                /* anchor block */

static PVOID  pBuf;               /* reserve that receives standard input */
static ULONG  ulBufSize;          /* captured text with its NUL; 0: none */

static BOOL   fClipbrdOpen;       /* we hold the clipboard open */
static PVOID  pShareBuf;          /* giveable object with the new text */
static BOOL   fShareBufGiven;     /* the clipboard took pShareBuf */

static PVOID  pReaderBuf;         /* gettable object the reader fills */
static ULONG  ulClipbrdSize;      /* clipboard text with its NUL */
static HFILE  hpipeRead;          /* the pipe the reader reports on */
static HFILE  hpipeWrite;

/* ----------------------------------------------------------- prototypes */

static void SetAction(ACTION actionNew);
static void ChooseDefaultAction(void);
static int  FindLongOption(int argc, char *argv[]);
static void WriteUsage(void);
[[noreturn]] static void PrintUsage(void);
[[noreturn]] static void ShowHelp(void);
[[noreturn]] static void ShowVersion(void);

static int  ReplaceWithStdin(void);
static int  PrependStdin(void);
static int  AppendStdin(void);
static int  ClearClipbrd(void);
static int  WriteClipbrdToStdout(void);
static int  ExecuteClipbrd(void);

static void AllocInputBuffer(void);
static void CommitInputBuffer(PVOID pAddress, ULONG ulSize);
static void ReadStdin(void);

static void CheckJoinedSize(void);
static void AllocShareBuf(ULONG ulSize);
static void OpenClipbrd(void);
static void SetClipbrdText(void);

static void FetchClipbrdText(void);

static const char *ErrorDetail(void);
[[noreturn]] static void ErrorExit(const char *pszFormat, ...)
    __attribute__((format(printf, 1, 2)));
static void CleanUp(ULONG ulTermCode);

/* ================================================================= main */

int main(int argc, char *argv[])
{
    BOOL fUsage = FALSE;
    int  chOption;
    int  iLongOption;

    pszProgName = argv[0];

    fStdinRedirected  = !crt::isatty(HF_STDIN);
    fStdoutRedirected = !crt::isatty(HF_STDOUT);

    /* getopt reads the letters up to a --help or --version; the long
     * option is answered once they have passed without a usage error. */
    iLongOption = FindLongOption(argc, argv);
    while (!fUsage &&
           (chOption = getopt(iLongOption != 0 ? iLongOption : argc, argv, szOptions)) != -1) {
        switch (chOption) {
        case 'a': case 'A': SetAction(ACTION_APPEND);  break;
        case 'c': case 'C': SetAction(ACTION_CLEAR);   break;
        case 'e': case 'E': fEcho = TRUE;              break;
        case 'h': case 'H':
        case '?':           fUsage = TRUE;             break;
        case 'p': case 'P': SetAction(ACTION_PREPEND); break;
        case 'r': case 'R': SetAction(ACTION_READ);    break;
        case 'w': case 'W': SetAction(ACTION_WRITE);   break;
        case 'x': case 'X': SetAction(ACTION_EXECUTE); break;
        default:            assert(FALSE);
        }
    }

    if (iLongOption != 0 && !fUsage) {
        if (strcmp(argv[iLongOption], "--help") == 0)
            ShowHelp();
        ShowVersion();
    }

    if (action == ACTION_NONE)
        ChooseDefaultAction();
    if (action == ACTION_NONE || fUsage)
        PrintUsage();

    if (DosExitList(0x9F00 | EXLST_ADD, CleanUp) != NO_ERROR)
        ErrorExit("error on DosExitList");

    hab = WinInitialize(0);
    if (hab == NULLHANDLE)
        ErrorExit("error on WiniInitialize");

    switch (action) {
    case ACTION_APPEND:  return AppendStdin();
    case ACTION_CLEAR:   return ClearClipbrd();
    case ACTION_EXECUTE: return ExecuteClipbrd();
    case ACTION_PREPEND: return PrependStdin();
    case ACTION_READ:    return WriteClipbrdToStdout();
    case ACTION_WRITE:   return ReplaceWithStdin();
    default:             assert(FALSE);
    }
    return EXIT_FAILURE;
}

/* ------------------------------------------------------------ SetAction */

/* Records the action; a second action letter is a usage error. */
static void SetAction(ACTION actionNew)
{
    if (action != ACTION_NONE)
        PrintUsage();
    action = actionNew;
}

/* -------------------------------------------------- ChooseDefaultAction */

/* With no action letter: the end of a pipe writes, the start reads, the
 * middle writes and passes the text on. */
static void ChooseDefaultAction(void)
{
    assert(action == ACTION_NONE);

    if (fStdinRedirected) {
        action = ACTION_WRITE;
        if (fStdoutRedirected)
            fEcho = TRUE;
    } else if (fStdoutRedirected) {
        action = ACTION_READ;
    }
}

/* ------------------------------------------------------- FindLongOption */

/* The position of the first argument that is exactly --help or --version
 * among those getopt takes for options, or 0: the scan stops where getopt's
 * does, at "--", and with POSIXLY_CORRECT at the first operand.  Any other
 * argument beginning with "--" stays getopt's, which complains about '-'. */
static int FindLongOption(int argc, char *argv[])
{
    BOOL fStopAtOperand = getenv("POSIXLY_CORRECT") != NULL;

    for (int i = 1; i < argc; i++) {
        const char *pszArg = argv[i];

        if (strcmp(pszArg, "--") == 0)
            break;
        if (pszArg[0] != '-' || pszArg[1] == '\0') {
            if (fStopAtOperand)
                break;
            continue;
        }
        if (strcmp(pszArg, "--help") == 0 || strcmp(pszArg, "--version") == 0)
            return i;
    }
    return 0;
}

/* ----------------------------------------------------------- PrintUsage */

static void PrintUsage(void)
{
    WriteUsage();
    exit(EXIT_USAGE);
}

/* ------------------------------------------------------------- ShowHelp */

/* --help: the usage text as asked for, so the status is 0. */
static void ShowHelp(void)
{
    WriteUsage();
    exit(EXIT_SUCCESS);
}

/* ---------------------------------------------------------- ShowVersion */

static void ShowVersion(void)
{
    printf("bordex (bordex kit) %s\n", BORDEX_KIT_VERSION);
    exit(EXIT_SUCCESS);
}

/* ----------------------------------------------------------- WriteUsage */

static void WriteUsage(void)
{
    printf("      Usage:     bordex [-<option>]                        \n");
    printf("     option: -w  write stdin to clipboard: replace mode   \n");
    printf("             -p  write stdin to clipboard: prepend mode   \n");
    printf("             -a  write stdin to clipboard: append mode    \n");
    printf("             -x  execute content of clipboard via cmd.exe \n");
    printf("             -e  echo with above  (-we -pe -ae -xe)       \n");
    printf("             -r  read clipboard and copy to stoudt        \n");
    printf("             -c  clear clipboard (empty it)               \n");
    printf("  no option:     if stdin  is redirected  -w supposed     \n");
    printf("                 if stdout is redirected  -r supposed     \n");
    printf("                 if both  are redirected -we supposed     \n");
    printf("       note:     bordexpm is background Interface to WPS   \n");
}

/* ===================================================== clipboard actions */

/* ----------------------------------------------------- ReplaceWithStdin */

/* The input becomes the clipboard text; empty input empties the clipboard. */
static int ReplaceWithStdin(void)
{
    AllocInputBuffer();
    ReadStdin();

    if (ulBufSize > 0) {
        AllocShareBuf(ulBufSize);
        memcpy(pShareBuf, pBuf, ulBufSize);
        SetClipbrdText();
    } else {
        ClearClipbrd();
    }
    return 0;
}

/* --------------------------------------------------------- PrependStdin */

/* The input, then the clipboard text; the input's NUL gives way. */
static int PrependStdin(void)
{
    AllocInputBuffer();
    ReadStdin();
    if (ulBufSize == 0)
        return 0;

    FetchClipbrdText();
    assert(ulClipbrdSize > 0);
    CheckJoinedSize();

    AllocShareBuf(ulClipbrdSize + ulBufSize - 1);
    memcpy(pShareBuf, pBuf, ulBufSize);
    assert(*((char *) pShareBuf + ulBufSize - 1) == '\0');
    memcpy((char *) pShareBuf + ulBufSize - 1, pReaderBuf, ulClipbrdSize);
    SetClipbrdText();
    return 0;
}

/* ---------------------------------------------------------- AppendStdin */

/* The clipboard text, then the input; the clipboard text's NUL gives way. */
static int AppendStdin(void)
{
    AllocInputBuffer();
    ReadStdin();
    if (ulBufSize == 0)
        return 0;

    FetchClipbrdText();
    assert(ulClipbrdSize > 0);
    CheckJoinedSize();

    AllocShareBuf(ulBufSize + ulClipbrdSize - 1);
    memcpy(pShareBuf, pReaderBuf, ulClipbrdSize);
    assert(*((char *) pShareBuf + ulClipbrdSize - 1) == '\0');
    memcpy((char *) pShareBuf + ulClipbrdSize - 1, pBuf, ulBufSize);
    SetClipbrdText();
    return 0;
}

/* --------------------------------------------------------- ClearClipbrd */

static int ClearClipbrd(void)
{
    OpenClipbrd();
    if (!WinEmptyClipbrd(hab))
        ErrorExit("error on WinClearClipbrd%s", ErrorDetail());
    return 0;
}

/* ------------------------------------------------- WriteClipbrdToStdout */

/* The clipboard text goes out raw: no buffering, no line-end translation,
 * no added newline. */
static int WriteClipbrdToStdout(void)
{
    ULONG  ulActual = 0;
    APIRET rc;

    FetchClipbrdText();

    rc = DosWrite(HF_STDOUT, pReaderBuf, ulClipbrdSize - 1, &ulActual);
    if (rc != NO_ERROR)
        ErrorExit("error %lu on DosWrite", (unsigned long) rc);
    if (ulActual < ulClipbrdSize - 1)
        ErrorExit("clipboard text cut short on standard output: "
                  "%lu of %lu bytes written",
                  (unsigned long) ulActual, (unsigned long) (ulClipbrdSize - 1));
    return 0;
}

/* ------------------------------------------------------- ExecuteClipbrd */

/* Runs the whole clipboard text through the command processor; its result
 * is ours. */
static int ExecuteClipbrd(void)
{
    if (fEcho)
        WriteClipbrdToStdout();
    else
        FetchClipbrdText();

    return crt::system((const char *) pReaderBuf);
}

/* ================================================= standard-input capture */

/* ----------------------------------------------------- AllocInputBuffer */

/* Reserves address space for the whole input; ReadStdin commits it in
 * doubling stretches, so the text never moves while it grows. */
static void AllocInputBuffer(void)
{
    APIRET rc;

    rc = DosAllocMem(&pBuf, INPUT_RESERVE, PAG_READ | PAG_WRITE);
    if (rc != NO_ERROR)
        ErrorExit("error %lu on DosAllocMem", (unsigned long) rc);
}

/* ---------------------------------------------------- CommitInputBuffer */

static void CommitInputBuffer(PVOID pAddress, ULONG ulSize)
{
    APIRET rc;

    rc = DosSetMem(pAddress, ulSize, PAG_COMMIT | PAG_DEFAULT);
    if (rc != NO_ERROR)
        ErrorExit("error %lu on DosSetMem", (unsigned long) rc);
}

/* ------------------------------------------------------------ ReadStdin */

/* Captures all of standard input into pBuf and ends it with a NUL, so that
 * afterwards either ulBufSize is 0 (no input) or the byte at ulBufSize - 1
 * is the terminator.  Redirected input is read in blocks as large as the
 * free part of the current stretch; from a character device one byte at a
 * time, and Ctrl-Z ends it.  The next stretch is committed as soon as one
 * fills, so there is always room for the terminator; the stretch past the
 * end of the reserve is refused, which limits the input. */
static void ReadStdin(void)
{
    PBYTE  pbWrite;
    ULONG  ulStretch;
    ULONG  ulFree;
    ULONG  ulActual = 0;
    BOOL   fCtrlZ = FALSE;
    APIRET rc;

    assert(pBuf != NULL);

    pbWrite   = (PBYTE) pBuf;
    ulStretch = INPUT_FIRST_COMMIT;
    CommitInputBuffer(pbWrite, ulStretch);

    do {
        ulFree = ulStretch;
        do {
            rc = DosRead(HF_STDIN, pbWrite, fStdinRedirected ? ulFree : 1,
                         &ulActual);
            if (rc != NO_ERROR)
                ErrorExit("error %lu on DosRead", (unsigned long) rc);
            if (!fStdinRedirected && ulActual > 0 && *pbWrite == CTRL_Z)
                fCtrlZ = TRUE;
            pbWrite   += ulActual;
            ulBufSize += ulActual;
            ulFree    -= ulActual;
        } while (ulFree > 0 && ulActual > 0 && !fCtrlZ);

        if (ulFree == 0) {
            ulStretch *= 2;
            CommitInputBuffer(pbWrite, ulStretch);
        }
    } while (ulActual > 0 && !fCtrlZ);

    if (fCtrlZ) {
        assert(ulBufSize > 0);
        ulBufSize--;
    }
    if (ulBufSize == 0)
        return;

    if (((PBYTE) pBuf)[ulBufSize - 1] != '\0') {
        ((PBYTE) pBuf)[ulBufSize] = '\0';
        ulBufSize++;
    }

    if (fEcho) {
        rc = DosWrite(HF_STDOUT, pBuf, ulBufSize - 1, &ulActual);
        if (rc != NO_ERROR)
            ErrorExit("error %lu on DosWrite", (unsigned long) rc);
        if (ulActual < ulBufSize - 1)
            ErrorExit("echo cut short on standard output: "
                      "%lu of %lu bytes written",
                      (unsigned long) ulActual, (unsigned long) (ulBufSize - 1));
    }
}

/* ===================================================== clipboard writing */

/* ------------------------------------------------------ CheckJoinedSize */

/* The text that append or prepend would make must fit in what a fetch can
 * bring back, the reader's object; a larger one could be stored but never
 * read again.  Both sizes are below 64 MiB, so the sum cannot wrap. */
static void CheckJoinedSize(void)
{
    ULONG ulJoined = ulBufSize + ulClipbrdSize - 1;

    if (ulJoined > READER_RESERVE)
        ErrorExit("clipboard text would be %lu bytes with its NUL, "
                  "more than the %lu that can be read back",
                  (unsigned long) ulJoined, (unsigned long) READER_RESERVE);
}

/* -------------------------------------------------------- AllocShareBuf */

/* The object that will carry the new clipboard text. */
static void AllocShareBuf(ULONG ulSize)
{
    APIRET rc;

    assert(ulBufSize > 0);

    rc = DosAllocSharedMem(&pShareBuf, NULL, ulSize,
                           PAG_READ | PAG_WRITE | PAG_COMMIT | OBJ_GIVEABLE);
    if (rc != NO_ERROR)
        ErrorExit("error %lu on DosAllocSharedMem", (unsigned long) rc);
}

/* ---------------------------------------------------------- OpenClipbrd */

/* Opens the clipboard once; it stays open until CleanUp closes it. */
static void OpenClipbrd(void)
{
    if (!fClipbrdOpen) {
        fClipbrdOpen = WinOpenClipbrd(hab);
        if (!fClipbrdOpen)
            ErrorExit("error on WinOpenClipbrd");
    }
    assert(fClipbrdOpen);
}

/* ------------------------------------------------------- SetClipbrdText */

/* Hands pShareBuf to the clipboard as its text; from then on it is the
 * clipboard's.  Other formats stay. */
static void SetClipbrdText(void)
{
    assert(ulBufSize > 0);

    OpenClipbrd();
    fShareBufGiven = WinSetClipbrdData(hab, (ULONG) (uintptr_t) pShareBuf,
                                       CF_TEXT, CFI_POINTER);
    if (!fShareBufGiven)
        ErrorExit("error on WinSetClipbrdData%s", ErrorDetail());
}

/* ====================================================== clipboard reading */

/* ---------------------------------------------------- FetchClipbrdText */

/* Starts bordexpm as a background child session, waits for its end and
 * takes over the text it left in pReaderBuf and the size it wrote on the
 * pipe.  The clipboard must not be open here: the reader opens it.
 *
 * Exchange: the reader's argument is "%d;%d;%d;%d" - the object's address,
 * that address shifted right by 16, the pipe's write handle, that handle
 * shifted right by 16.  The reader commits and fills the object with the
 * text and its NUL, writes the size (NUL included) as one 4-byte word on
 * the pipe and ends with 0; on failure it ends with 8 and writes nothing. */
static void FetchClipbrdText(void)
{
    ULONG            ulFormat = 0;
    HQUEUE           hqTerm = NULLHANDLE;
    STARTDATA        sd;
    char             szArgs[32];
    ULONG            ulSessionID = 0;
    PID              pidReader = 0;
    REQUESTDATA      Request;
    ULONG            cbElement = 0;
    PTERMINATIONINFO pTerminationInfo = NULL;
    BYTE             bPriority = 0;
    ULONG            ulActual = 0;
    APIRET           rc;

    /* No text is one thing, a store that cannot be read another. */
    if (!WinQueryClipbrdFmtInfo(hab, CF_TEXT, &ulFormat)) {
        ULONG ulError = ERRORIDERROR(WinGetLastError(hab));
        if (ulError != NO_ERROR)
            ErrorExit("error %lu on WinQueryClipbrdFmtInfo%s", (unsigned long) ulError,
                      ErrorDetail());
        ErrorExit("no text in clipboard");
    }
    /* A text format that another program registered in some other way
     * cannot be exchanged; say so rather than stop on an internal check. */
    if (ulFormat != CFI_POINTER)
        ErrorExit("clipboard text has an unsupported format "
                  "(format information 0x%04lx)", (unsigned long) ulFormat);

    rc = DosCreatePipe(&hpipeRead, &hpipeWrite, PIPE_SIZE);
    if (rc != NO_ERROR)
        ErrorExit("error %lu on DosCreatePipe", (unsigned long) rc);

    rc = DosCreateQueue(&hqTerm, QUE_FIFO | QUE_CONVERT_ADDRESS, szTermQueue);
    if (rc != NO_ERROR)
        ErrorExit("error %lu on DosCreateQueue (%s)", (unsigned long) rc,
                  szTermQueue);

    rc = DosAllocSharedMem(&pReaderBuf, NULL, READER_RESERVE,
                           OBJ_GETTABLE | PAG_READ | PAG_WRITE);
    if (rc != NO_ERROR)
        ErrorExit("error %lu on DosAllocSharedMem", (unsigned long) rc);

    memset(&sd, 0, sizeof sd);
    sd.Length      = 32;              /* through SessionType */
    sd.Related     = SSF_RELATED_CHILD;
    sd.FgBg        = SSF_FGBG_BACK;
    sd.TraceOpt    = SSF_TRACEOPT_NONE;
    sd.PgmTitle    = NULL;
    sd.PgmName     = (PSZ) szReaderPgm;
    sd.PgmInputs   = (PBYTE) szArgs;
    sd.TermQ       = (PBYTE) szTermQueue;
    sd.Environment = NULL;
    sd.InheritOpt  = SSF_INHERTOPT_PARENT;
    sd.SessionType = SSF_TYPE_PM;

    snprintf(szArgs, sizeof szArgs, "%d;%d;%d;%d",
             (int) (LONG) (uintptr_t) pReaderBuf,
             (int) ((LONG) (uintptr_t) pReaderBuf >> 16),
             (int) (LONG) hpipeWrite,
             (int) ((LONG) hpipeWrite >> 16));

    assert(!fClipbrdOpen);

    rc = DosStartSession(&sd, &ulSessionID, &pidReader);
    if (rc != NO_ERROR)
        ErrorExit("%s: error %lu on DosStartSession", szReaderPgm,
                  (unsigned long) rc);
    /* The reader holds its own copy of the write end now.  Without ours, a
     * reader that ends without its size word leaves end of file in the
     * pipe, not a wait for ever. */
    DosClose(hpipeWrite);
    hpipeWrite = 0;

    rc = DosReadQueue(hqTerm, &Request, &cbElement, (PPVOID) &pTerminationInfo,
                      0, DCWW_WAIT, &bPriority, NULLHANDLE);
    if (rc != NO_ERROR)
        ErrorExit("error %lu on DosReadQueue", (unsigned long) rc);

    assert(Request.ulData == 0 && pTerminationInfo != NULL &&
           pTerminationInfo->SessionID == ulSessionID);

    /* 8 is the reader's own failure; any other code means it was stopped
     * from outside.  Either way there is nothing to take over. */
    if (pTerminationInfo->ResultCode != 0) {
        DosFreeMem(pTerminationInfo);
        ErrorExit("%s: an error occured", szReaderPgm);
    }
    DosFreeMem(pTerminationInfo);

    /* The size word, which may come in pieces; a word that is missing or
     * cut short, or a size the reader's object cannot hold, is the
     * reader's failure. */
    ULONG cbWord = 0;
    do {
        rc = DosRead(hpipeRead, (PBYTE) &ulClipbrdSize + cbWord,
                     sizeof ulClipbrdSize - cbWord, &ulActual);
        if (rc != NO_ERROR)
            ErrorExit("error %lu on DosRead from pipe", (unsigned long) rc);
        cbWord += ulActual;
    } while (ulActual > 0 && cbWord < sizeof ulClipbrdSize);
    if (cbWord != sizeof ulClipbrdSize || ulClipbrdSize == 0 ||
        ulClipbrdSize > READER_RESERVE)
        ErrorExit("%s: an error occured", szReaderPgm);
}

/* ============================================== error reporting, clean-up */

/* ---------------------------------------------------------- ErrorDetail */

/* What the desktop said about the clipboard service that just failed, as
 * " (words)" to follow the message (the compositor or display named, and
 * why it cannot be used); "" when it said nothing. */
static const char *ErrorDetail(void)
{
    static char szDetail[600];
    PERRINFO    pErrInfo = WinGetErrorInfo(hab);

    szDetail[0] = '\0';
    if (pErrInfo == NULL)
        return szDetail;
    if (pErrInfo->cDetailLevel > 0) {
        PULONG aoffszMsg = (PULONG) ((PBYTE) pErrInfo + pErrInfo->offaoffszMsg);
        snprintf(szDetail, sizeof szDetail, " (%s)",
                 (PSZ) ((PBYTE) pErrInfo + aoffszMsg[0]));
    }
    WinFreeErrorInfo(pErrInfo);
    return szDetail;
}

/* ------------------------------------------------------------ ErrorExit */

/* One line "program: message" on standard error, then status 8; the exit
 * list releases what is held. */
static void ErrorExit(const char *pszFormat, ...)
{
    va_list args;

    fprintf(stderr, "%s: ", pszProgName);
    va_start(args, pszFormat);
    vfprintf(stderr, pszFormat, args);
    va_end(args);
    fprintf(stderr, "\n");
    exit(EXIT_FAILURE);
}

/* -------------------------------------------------------------- CleanUp */

/* The exit-list routine: runs once at every end of the process and
 * releases only what was acquired.  pShareBuf is the clipboard's once it
 * took it.  The clipboard is closed here and nowhere else. */
static void CleanUp(ULONG ulTermCode)
{
    (void) ulTermCode;

    if (pShareBuf != NULL && !fShareBufGiven)
        DosFreeMem(pShareBuf);
    if (pBuf != NULL)
        DosFreeMem(pBuf);
    if (pReaderBuf != NULL)
        DosFreeMem(pReaderBuf);
    if (hpipeWrite != 0)
        DosClose(hpipeWrite);
    if (hpipeRead != 0)
        DosClose(hpipeRead);
    if (fClipbrdOpen) {
        assert(hab != NULLHANDLE);
        WinCloseClipbrd(hab);
    }
    if (hab != NULLHANDLE)
        WinTerminate(hab);

    DosExitList(EXLST_EXIT, (PFNEXITLIST) NULL);
}
