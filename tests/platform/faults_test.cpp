// Fault injection of the test build: rules by service, by call number and
// by program; a failed call changes nothing.

#include <cstring>
#include <string>

#include <sys/wait.h>

#include "os2_faults.h"
#include "support.h"

namespace platformtest {
namespace {

class FaultTest : public LayerTest {};

TEST_F(FaultTest, NthCallOfAServiceFailsWithTheGivenCode)
{
    PVOID pv = nullptr;

    ASSERT_EQ(DosAllocMem(&pv, 0x100000, PAG_READ | PAG_WRITE), (APIRET) NO_ERROR);
    // The number after @ counts calls of the service and the one after = is the code returned.
    // With "DosSetMem@2=8" the first commit below passes, the second returns 8
    // (ERROR_NOT_ENOUGH_MEMORY), and the third, a repeat of the failed one, passes again.
    ASSERT_EQ(os2_fault_set("DosSetMem@2=8"), 0);
    char *pch = (char *) pv;
    EXPECT_EQ(DosSetMem(pch, 4096, PAG_COMMIT | PAG_DEFAULT), (APIRET) NO_ERROR);
    EXPECT_EQ(DosSetMem(pch + 4096, 4096, PAG_COMMIT | PAG_DEFAULT),
              (APIRET) ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_FALSE(CanRead(pch + 4096)) << "the failed commit committed";
    EXPECT_EQ(DosSetMem(pch + 4096, 4096, PAG_COMMIT | PAG_DEFAULT), (APIRET) NO_ERROR);
    DosFreeMem(pv);
}

TEST_F(FaultTest, FailedCallsAcquireNothing)
{
    // A recognisable value instead of null, so that a failing call which still writes its result
    // is noticed. The two 77s do the same for the pipe handles.
    PVOID pv = (PVOID) 0x1234;
    HQUEUE hq = 0;
    HFILE hRead = 77, hWrite = 77;

    ASSERT_EQ(os2_fault_set("DosAllocMem=8,DosCreateQueue=334,DosCreatePipe=4"), 0);
    EXPECT_EQ(DosAllocMem(&pv, 4096, PAG_READ), (APIRET) 8);
    EXPECT_EQ(pv, (PVOID) 0x1234) << "a failed allocation wrote its result";
    EXPECT_EQ(DosCreateQueue(&hq, QUE_FIFO, "\\QUEUES\\FAULT"), (APIRET) 334);
    EXPECT_EQ(DosCreatePipe(&hRead, &hWrite, 4), (APIRET) 4);
    EXPECT_EQ(hRead, 77u);
    os2_fault_clear();
    EXPECT_EQ(DosCreateQueue(&hq, QUE_FIFO, "\\QUEUES\\FAULT"), (APIRET) NO_ERROR)
        << "the failed creation took the name";
    DosCloseQueue(hq);
}

TEST_F(FaultTest, WinServicesReturnTheirFailureValue)
{
    HAB hab = WinInitialize(0);
    ULONG ulInfo = 0;
    ASSERT_NE(hab, NULLHANDLE);

    // Rules for these services are written differently: "x" is accepted for WinCreateMsgQueue,
    // while "DosAllocMem=x" is refused further down. What the caller sees is FALSE or NULLHANDLE,
    // not a code.
    ASSERT_EQ(os2_fault_set("WinOpenClipbrd=1,WinCreateMsgQueue=x,"
                            "WinQueryClipbrdFmtInfo@1=1"), 0);
    EXPECT_FALSE(WinOpenClipbrd(hab));
    EXPECT_EQ(WinCreateMsgQueue(hab, 0), NULLHANDLE);
    EXPECT_FALSE(WinQueryClipbrdFmtInfo(hab, CF_TEXT, &ulInfo));
    os2_fault_clear();

    // The failed open held nothing: another process opens at once.
    std::string strOut;
    EXPECT_EQ(RunProbe({ "set-text", "after" }, &strOut), 0) << strOut;
    // The same query that failed under its rule now succeeds, because the probe has just put text
    // on the clipboard. It has to follow the RunProbe above.
    EXPECT_TRUE(WinQueryClipbrdFmtInfo(hab, CF_TEXT, &ulInfo));
    WinTerminate(hab);
}

TEST_F(FaultTest, ShortTransfersMoveHalfTheCount)
{
    HFILE hRead, hWrite;
    ULONG ulActual = 0;
    char ach[16];

    ASSERT_EQ(DosCreatePipe(&hRead, &hWrite, 4), (APIRET) NO_ERROR);
    // Without @ the write rule hits both writes: 10 bytes become 5 and 1 becomes 0. The read rule
    // hits only the first read, which asks for 4 and gets 2 ("ab"); the second then takes the 3
    // bytes left, "cde".
    ASSERT_EQ(os2_fault_set("DosWrite=short,DosRead@1=short"), 0);
    EXPECT_EQ(DosWrite(hWrite, "abcdefghij", 10, &ulActual), (APIRET) NO_ERROR);
    EXPECT_EQ(ulActual, 5u);
    EXPECT_EQ(DosWrite(hWrite, "z", 1, &ulActual), (APIRET) NO_ERROR);
    EXPECT_EQ(ulActual, 0u) << "half of one byte";
    EXPECT_EQ(DosRead(hRead, ach, 4, &ulActual), (APIRET) NO_ERROR);
    EXPECT_EQ(std::string(ach, ulActual), "ab");
    EXPECT_EQ(DosRead(hRead, ach, sizeof ach, &ulActual), (APIRET) NO_ERROR);
    EXPECT_EQ(std::string(ach, ulActual), "cde") << "the short write sent more";
    DosClose(hRead);
    DosClose(hWrite);
}

TEST_F(FaultTest, UnusableRulesAreRefusedWhole)
{
    for (const char *psz : { "DosNoSuch=1", "DosRead", "DosAllocMem=x", "DosSetMem@0=8",
                             "DosSetMem@=8", "DosClose=short", "WinOpenClipbrd=",
                             ":DosRead=1" })
        EXPECT_EQ(os2_fault_set(psz), -1) << psz;
    // A refused list leaves the rules as they were.
    ASSERT_EQ(os2_fault_set("DosFreeMem=5"), 0);
    // The first entry is valid by itself, but "bad" spoils the list. DosFreeMem must therefore
    // still answer 5; a 6 would mean the list was applied up to the error.
    EXPECT_EQ(os2_fault_set("DosFreeMem=6,bad"), -1);
    EXPECT_EQ(DosFreeMem(nullptr), (APIRET) 5);
}

TEST_F(FaultTest, EnvironmentRulesApplyToTheNamedProgram)
{
    // The rules travel in the probe's environment, so they act in that process and not in this
    // one. A program prefix limits a rule to that program, with or without ".exe"; in the last
    // case the probe's first WinInitialize passes because only the second is to fail.
    const struct {
        const char *pszRules;
        const char *pszOut;
    } aCase[] = {
        { "WinInitialize=1", "hab null\n" },
        { "os2probe:WinInitialize=1", "hab null\n" },
        { "os2probe.exe:WinInitialize=1", "hab null\n" },
        { "bordex:WinInitialize=1", "hab ok\n" },
        { "WinInitialize@2=1", "hab ok\n" },
    };
    for (auto &c : aCase) {
        std::string strOut;
        EXPECT_EQ(RunProbe({ "win-init" }, &strOut,
                           { std::string("OS2_FAULTS=") + c.pszRules }), 0);
        EXPECT_EQ(strOut, c.pszOut) << c.pszRules;
    }
}

}  // namespace
}  // namespace platformtest
