/*
 * os2_exitlist.cpp - DosExitList: routines that run once when the process
 * ends.
 *
 * The list is kept sorted by invocation order (lower first; of routines
 * with the same order, the one added last runs first).  It runs exactly
 * once, at whichever of these ends comes first:
 *
 *   - exit(), or a return from main: an atexit handler, registered at the
 *     first EXLST_ADD, runs the list with TC_EXIT.  The C library flushes
 *     its streams only after every atexit handler, so the routines run
 *     before that flush;
 *   - abort(), as a failed assertion raises it: a SIGABRT handler,
 *     installed when the program starts, runs the list with TC_TRAP and
 *     ends the process with status 3 through _exit, so nothing buffered
 *     is written.  A check that fails before any routine is registered
 *     ends with status 3 as well;
 *   - a fault the layer recognises as its own (a read of a clipboard view
 *     whose file was cut short, os2_memory.cpp): EndAfterFault runs the
 *     list with TC_TRAP and ends with the failure status 8 the same way.
 *
 * A routine ends with DosExitList(EXLST_EXIT), which jumps back to the
 * dispatcher; one that returns is done as well.  A routine that aborts
 * ends the process with status 3 and the remaining routines are skipped.
 * Other signals end the process without the list; the kernel then
 * releases every descriptor, lock and mapping the layer handed out.
 */

#include "os2_internal.h"

#include <csetjmp>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

namespace {

const int MAX_ROUTINES = 32;
const int STATUS_FAILED_CHECK = 3;

struct Routine {
    PFNEXITLIST pfn;
    UCHAR       bOrder;
};

Routine aRoutine[MAX_ROUTINES];
int     cRoutines;
bool    fHooked;

/* 0 before the list runs, 1 while it runs, 2 after. */
volatile sig_atomic_t iListState;
sigjmp_buf *volatile pjbRoutine;   /* where EXLST_EXIT returns to */

void RunExitList(ULONG ulTermCode)
{
    static Routine aRun[MAX_ROUTINES];
    static volatile int cRun;
    static volatile int iNext;

    if (iListState != 0)
        return;
    iListState = 1;
    memcpy(aRun, aRoutine, sizeof aRoutine);
    cRun = cRoutines;

    /* iNext is volatile: it must survive the jump back from a routine. */
    iNext = 0;
    while (iNext < cRun) {
        sigjmp_buf jb;

        if (sigsetjmp(jb, 1) == 0) {
            pjbRoutine = &jb;
            aRun[iNext].pfn(ulTermCode);
        }
        pjbRoutine = nullptr;
        iNext = iNext + 1;
    }
    iListState = 2;
}

void ExitHandler()
{
    RunExitList(TC_EXIT);
}

void AbortHandler(int)
{
    os2::EndAfterFault(TC_TRAP, STATUS_FAILED_CHECK);
}

__attribute__((constructor)) void InstallAbortHandler()
{
    struct sigaction sa;

    memset(&sa, 0, sizeof sa);
    sa.sa_handler = AbortHandler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_NODEFER;   /* an abort inside a routine still ends it */
    sigaction(SIGABRT, &sa, nullptr);
}

bool Hook()
{
    if (fHooked)
        return true;
    if (atexit(ExitHandler) != 0)
        return false;
    fHooked = true;
    return true;
}

void Remove(PFNEXITLIST pfn)
{
    for (int i = 0; i < cRoutines; i++) {
        if (aRoutine[i].pfn == pfn) {
            memmove(&aRoutine[i], &aRoutine[i + 1],
                    sizeof aRoutine[0] * (size_t) (cRoutines - i - 1));
            cRoutines--;
            return;
        }
    }
}

bool IsListed(PFNEXITLIST pfn)
{
    for (int i = 0; i < cRoutines; i++)
        if (aRoutine[i].pfn == pfn)
            return true;
    return false;
}

} /* namespace */

void os2::EndAfterFault(ULONG ulTermCode, int iStatus)
{
    RunExitList(ulTermCode);
    _exit(iStatus);
}

using namespace os2;

/* ====================================================== DosExitList */

APIRET DosExitList(ULONG ulOrderCode, PFNEXITLIST pfn)
{
    ULONG ulFunction = ulOrderCode & 0xFF;
    UCHAR bOrder = (UCHAR) ((ulOrderCode >> 8) & 0xFF);
    int i;

    Enter();

    if (ulFunction == EXLST_EXIT) {
        /* Never failed on purpose: it is how a routine hands back. */
        if ((ulOrderCode & ~0xFFUL) != 0 || pjbRoutine == nullptr)
            return ERROR_INVALID_DATA;
        siglongjmp(*pjbRoutine, 1);
    }

    OS2_FAULT_RC(DosExitList);

    if ((ulOrderCode & 0xFFFF0000UL) != 0 || pfn == nullptr)
        return ERROR_INVALID_DATA;
    switch (ulFunction) {
    case EXLST_ADD:
        if (iListState != 0)
            return ERROR_INVALID_DATA;
        if (!IsListed(pfn) && cRoutines == MAX_ROUTINES)
            return ERROR_NOT_ENOUGH_MEMORY;
        if (!Hook())
            return ERROR_NOT_ENOUGH_MEMORY;
        /* Added again: it moves to its new place. */
        Remove(pfn);
        for (i = 0; i < cRoutines && aRoutine[i].bOrder < bOrder; i++)
            ;
        memmove(&aRoutine[i + 1], &aRoutine[i],
                sizeof aRoutine[0] * (size_t) (cRoutines - i));
        aRoutine[i].pfn = pfn;
        aRoutine[i].bOrder = bOrder;
        cRoutines++;
        return NO_ERROR;

    case EXLST_REMOVE:
        if (bOrder != 0 || !IsListed(pfn))
            return ERROR_INVALID_DATA;
        Remove(pfn);
        return NO_ERROR;

    default:
        return ERROR_INVALID_DATA;
    }
}
