/*
 * os2.h - the OS/2 Control Program, Session Manager, queue and Presentation
 * Manager services that bordex and bordexpm call, as this platform layer
 * provides them on POSIX.
 *
 * The declarations are this layer's own, written from what the programs use,
 * in the toolkit's naming style.  Values of the constants are those the
 * programs depend on.  Dos... services return NO_ERROR (0) or an OS/2 error
 * number; Win... services return a BOOL or a handle (NULLHANDLE on failure).
 *
 * Addresses that the programs pass around as 32-bit words (the shared object
 * named in the reader's argument text, WinSetClipbrdData, WinQueryClipbrdData)
 * lie in a shared arena below 512 MB, so such a word converts back to the
 * same pointer in every process.
 */
#ifndef OS2_H
#define OS2_H

#include <cstdint>

/* ---------------------------------------------------------------- types */

typedef uint32_t ULONG;
typedef int32_t  LONG;
typedef uint16_t USHORT;
typedef int16_t  SHORT;
typedef uint8_t  UCHAR;
typedef uint8_t  BYTE;
typedef char     CHAR;
typedef ULONG    BOOL32;
typedef ULONG    BOOL;
typedef ULONG    APIRET;
typedef void    *PVOID;
typedef PVOID   *PPVOID;
typedef ULONG   *PULONG;
typedef BYTE    *PBYTE;
typedef CHAR    *PSZ;
typedef const CHAR *PCSZ;

typedef ULONG LHANDLE;
typedef LHANDLE HAB;       /* anchor block */
typedef LHANDLE HMQ;       /* message queue */
typedef LHANDLE HFILE;     /* file or pipe handle */
typedef HFILE  *PHFILE;
typedef LHANDLE HQUEUE;    /* queue */
typedef HQUEUE *PHQUEUE;
typedef LHANDLE HEV;       /* event semaphore */
typedef ULONG   PID;
typedef PID    *PPID;

#ifndef FALSE
#define FALSE 0
#endif
#ifndef TRUE
#define TRUE 1
#endif
#define NULLHANDLE ((LHANDLE) 0)

/* -------------------------------------------------------- return codes */

#define NO_ERROR                    0
#define ERROR_INVALID_FUNCTION      1
#define ERROR_FILE_NOT_FOUND        2
#define ERROR_PATH_NOT_FOUND        3
#define ERROR_TOO_MANY_OPEN_FILES   4
#define ERROR_ACCESS_DENIED         5
#define ERROR_INVALID_HANDLE        6
#define ERROR_NOT_ENOUGH_MEMORY     8
#define ERROR_BAD_ENVIRONMENT      10
#define ERROR_BAD_FORMAT           11
#define ERROR_INVALID_DATA         13
#define ERROR_NOT_SAME_DEVICE      17
#define ERROR_NOT_READY            21
#define ERROR_WRITE_FAULT          29
#define ERROR_READ_FAULT           30
#define ERROR_GEN_FAILURE          31
#define ERROR_SHARING_VIOLATION    32
#define ERROR_NOT_SUPPORTED        50
#define ERROR_FILE_EXISTS          80
#define ERROR_INVALID_PARAMETER    87
#define ERROR_INTERRUPT            95
#define ERROR_BROKEN_PIPE         109
#define ERROR_DISK_FULL           112
#define ERROR_INVALID_NAME        123
#define ERROR_FILENAME_EXCED_RANGE 206
#define ERROR_QUE_DUPLICATE       332
#define ERROR_QUE_ELEMENT_NOT_EXIST 333
#define ERROR_QUE_NO_MEMORY       334
#define ERROR_QUE_INVALID_NAME    335
#define ERROR_QUE_INVALID_PRIORITY 336
#define ERROR_QUE_INVALID_HANDLE  337
#define ERROR_QUE_EMPTY           342
#define ERROR_QUE_NAME_NOT_EXIST  343
#define ERROR_INVALID_ADDRESS     487

/* -------------------------------------------------------------- memory */

#define PAG_READ       0x00000001UL
#define PAG_WRITE      0x00000002UL
#define PAG_EXECUTE    0x00000004UL
#define PAG_GUARD      0x00000008UL
#define PAG_COMMIT     0x00000010UL
#define PAG_DECOMMIT   0x00000020UL
#define OBJ_TILE       0x00000040UL
#define OBJ_GETTABLE   0x00000100UL
#define OBJ_GIVEABLE   0x00000200UL
#define PAG_DEFAULT    0x00000400UL

/* Reserves cb bytes of address space (committed too with PAG_COMMIT). */
APIRET DosAllocMem(PPVOID ppb, ULONG cb, ULONG flag);
/* Commits (PAG_COMMIT) or decommits (PAG_DECOMMIT) a range of an object,
 * or changes its access; a range that runs past the object's end is refused. */
APIRET DosSetMem(PVOID pb, ULONG cb, ULONG flag);
/* Releases a private or shared object, or a queue element. */
APIRET DosFreeMem(PVOID pb);
/* Makes an unnamed shared object (pszName must be null), OBJ_GIVEABLE or
 * OBJ_GETTABLE, at an address in the shared arena. */
APIRET DosAllocSharedMem(PPVOID ppb, PCSZ pszName, ULONG cb, ULONG flag);
/* Gives this process access to a gettable object of the process that
 * started it, at the same address. */
APIRET DosGetSharedMem(PVOID pb, ULONG flag);

/* ----------------------------------------------------- files and pipes */

#define HANDTYPE_FILE    0x0000
#define HANDTYPE_DEVICE  0x0001
#define HANDTYPE_PIPE    0x0002

/* Makes an unnamed pipe whose ends a started session inherits. */
APIRET DosCreatePipe(PHFILE phfRead, PHFILE phfWrite, ULONG cb);
/* Reads up to cbRead bytes; *pcbActual 0 with NO_ERROR is the end of input. */
APIRET DosRead(HFILE hFile, PVOID pBuffer, ULONG cbRead, PULONG pcbActual);
/* Writes cbWrite bytes; the whole count unless an error stops it. */
APIRET DosWrite(HFILE hFile, const void *pBuffer, ULONG cbWrite, PULONG pcbActual);
APIRET DosClose(HFILE hFile);
/* Kind of handle in the low byte of *pType: HANDTYPE_FILE, _DEVICE, _PIPE. */
APIRET DosQueryHType(HFILE hFile, PULONG pType, PULONG pAttr);

/* ---------------------------------------------------------- exit lists */

#define EXLST_ADD     1
#define EXLST_REMOVE  2
#define EXLST_EXIT    3

/* Termination codes handed to exit-list routines. */
#define TC_EXIT          0
#define TC_HARDERROR     1
#define TC_TRAP          2
#define TC_KILLPROCESS   3

typedef void (*PFNEXITLIST)(ULONG ulTermCode);

/* EXLST_ADD with the invocation order in bits 8-15 registers pfn; the
 * routine runs once at the end of the process, lower orders first, before
 * the C library flushes its streams.  A routine ends with EXLST_EXIT. */
APIRET DosExitList(ULONG ulOrderCode, PFNEXITLIST pfn);

/* ------------------------------------------------- sessions and queues */

#define QUE_FIFO             0x0000
#define QUE_LIFO             0x0001
#define QUE_PRIORITY         0x0002
#define QUE_NOCONVERT_ADDRESS 0x0000
#define QUE_CONVERT_ADDRESS  0x0004

#define DCWW_WAIT    0
#define DCWW_NOWAIT  1

#define SSF_RELATED_INDEPENDENT 0
#define SSF_RELATED_CHILD       1
#define SSF_FGBG_FORE           0
#define SSF_FGBG_BACK           1
#define SSF_TRACEOPT_NONE       0
#define SSF_INHERTOPT_SHELL     0
#define SSF_INHERTOPT_PARENT    1
#define SSF_TYPE_DEFAULT        0
#define SSF_TYPE_FULLSCREEN     1
#define SSF_TYPE_WINDOWABLEVIO  2
#define SSF_TYPE_PM             3

/* The start record of DosStartSession.  Length tells how much of it the
 * caller filled; the fields from SessionType on are read only when Length
 * reaches past them. */
typedef struct _STARTDATA {
    USHORT Length;
    USHORT Related;
    USHORT FgBg;
    USHORT TraceOpt;
    PSZ    PgmTitle;
    PSZ    PgmName;
    PBYTE  PgmInputs;
    PBYTE  TermQ;
    PBYTE  Environment;
    USHORT InheritOpt;
    USHORT SessionType;
    PSZ    IconFile;
    ULONG  PgmHandle;
    USHORT PgmControl;
    USHORT InitXPos;
    USHORT InitYPos;
    USHORT InitXSize;
    USHORT InitYSize;
    USHORT Reserved;
    PSZ    ObjectBuffer;
    ULONG  ObjectBuffLen;
} STARTDATA, *PSTARTDATA;

typedef struct _REQUESTDATA {
    PID   pid;      /* sending process */
    ULONG ulData;   /* 0 for a session's termination notice */
} REQUESTDATA, *PREQUESTDATA;

/* The data of a termination element (the first two words). */
typedef struct _TERMINATIONINFO {
    USHORT SessionID;
    USHORT ResultCode;
} TERMINATIONINFO, *PTERMINATIONINFO;

/* Creates a queue whose name is unique on the desktop while this process
 * runs; a name in use gives ERROR_QUE_DUPLICATE. */
APIRET DosCreateQueue(PHQUEUE phq, ULONG ulPriority, PCSZ pszName);
/* Closes a queue of this process; its name is free again. */
APIRET DosCloseQueue(HQUEUE hq);
/* Starts PgmName as a child session; PgmInputs becomes its arguments.  When
 * the session ends, its termination element goes to the queue TermQ. */
APIRET DosStartSession(PSTARTDATA psd, PULONG pidSession, PPID ppid);
/* Takes an element off the queue, with DCWW_WAIT waiting for one.  The
 * element's memory is the caller's, to be freed with DosFreeMem. */
APIRET DosReadQueue(HQUEUE hq, PREQUESTDATA pRequest, PULONG pcbData,
                    PPVOID ppbuf, ULONG ulElement, BOOL32 fWait,
                    PBYTE ppriority, HEV hsem);

/* ---------------------------------- Presentation Manager and clipboard */

#define CF_TEXT      1
#define CF_BITMAP    2
#define CF_DSPTEXT   3
#define CF_DSPBITMAP 4
#define CF_METAFILE  5
#define CF_DSPMETAFILE 6
#define CF_PALETTE   9

#define CFI_OWNERFREE    0x0001
#define CFI_OWNERDISPLAY 0x0002
#define CFI_HANDLE       0x0200
#define CFI_POINTER      0x0400

/* Error identifiers of the Presentation Manager services: the severity in
 * the high word, the error in the low word.  Here the error is the OS/2
 * return code (ERROR_...) of what failed. */
typedef ULONG ERRORID;
#define SEVERITY_NOERROR  0x0000
#define SEVERITY_WARNING  0x0004
#define SEVERITY_ERROR    0x0008
#define MAKEERRORID(sev, error) ((ERRORID) (((ULONG) (sev) << 16) | (USHORT) (error)))
#define ERRORIDERROR(errid)     ((ULONG) (USHORT) (errid))
#define ERRORIDSEV(errid)       ((ULONG) ((errid) >> 16))

/* Connects to the desktop; NULLHANDLE when it cannot be reached or is not
 * safe to use (a desktop named by a relative path is not). */
HAB  WinInitialize(ULONG flOptions);
BOOL WinTerminate(HAB hab);
HMQ  WinCreateMsgQueue(HAB hab, LONG cmsg);
BOOL WinDestroyMsgQueue(HMQ hmq);

/* Opens the clipboard for this process, waiting while another holds it. */
BOOL  WinOpenClipbrd(HAB hab);
BOOL  WinCloseClipbrd(HAB hab);
/* Removes the data of every format (clipboard open). */
BOOL  WinEmptyClipbrd(HAB hab);
/* Replaces one format's data with the shared object at address ulData; the
 * object belongs to the clipboard from then on (clipboard open).  CF_TEXT
 * is taken only by pointer (CFI_POINTER). */
BOOL  WinSetClipbrdData(HAB hab, ULONG ulData, ULONG fmt, ULONG rgfFmtInfo);
/* Address of one format's data, valid while the clipboard is open; 0 when
 * the format holds none.  A format stored by handle gives the handle word,
 * except CF_TEXT, which is always an address in the shared arena, or 0.
 * The data is exactly the size the store declares, with a zero byte after
 * it. */
ULONG WinQueryClipbrdData(HAB hab, ULONG fmt);
/* TRUE and the format's information word when the format holds data; needs
 * no open clipboard. */
BOOL  WinQueryClipbrdFmtInfo(HAB hab, ULONG fmt, PULONG prgfFmtInfo);
/* The error of the last clipboard query that failed, and 0 from then on.
 * WinQueryClipbrdFmtInfo and WinQueryClipbrdData set it at every call: 0
 * when the format simply holds no data, else the reason the store could
 * not be read (ERROR_INVALID_DATA: its file is damaged). */
ERRORID WinGetLastError(HAB hab);

/* The words that go with the error of the last clipboard service that
 * failed, when the desktop gave any (one message: the compositor or
 * display named and why it cannot be used); NULL otherwise.  The block is
 * the caller's, freed with WinFreeErrorInfo.  Message i is the string at
 * offset ((PULONG) ((PBYTE) p + p->offaoffszMsg))[i] from p. */
typedef struct _ERRINFO {
    ULONG   cbFixedErrInfo;
    ERRORID idError;
    ULONG   cDetailLevel;      /* the number of messages */
    ULONG   offaoffszMsg;
    ULONG   offBinaryData;
} ERRINFO, *PERRINFO;
PERRINFO WinGetErrorInfo(HAB hab);
BOOL     WinFreeErrorInfo(PERRINFO perrinfo);

#endif /* OS2_H */
