// Exit lists: the routine runs exactly once at every end of the process,
// before the C library's flush; a failed check ends with status 3 and
// flushes nothing.  The probe registers a routine that writes
// "routine <termination code>" unbuffered and prints "buffered" through
// stdio before it ends.

#include <string>

#include <sys/wait.h>

#include "support.h"

namespace platformtest {
namespace {

class ExitListTest : public LayerTest {};

struct EndCase {
    const char *pszHow;
    int iStatus;
    const char *pszOut;
};

TEST_F(ExitListTest, RoutineRunsOnceAtEveryEnd)
{
    const EndCase aCase[] = {
        { "return", 0, "routine 0\nbuffered\n" },
        { "exit", 5, "routine 0\nbuffered\n" },
        // The check's abort: the routine runs, buffered output is lost.
        { "assert", 3, "routine 2\n" },
        { "assert-unregistered", 3, "" },
    };
    for (auto &c : aCase) {
        std::string strOut;
        int iStatus = RunProbe({ "exitlist", c.pszHow }, &strOut);

        ASSERT_TRUE(WIFEXITED(iStatus)) << c.pszHow << ": ended by signal "
                                        << WTERMSIG(iStatus);
        EXPECT_EQ(WEXITSTATUS(iStatus), c.iStatus) << c.pszHow;
        EXPECT_EQ(strOut, c.pszOut) << c.pszHow;
    }
}

TEST_F(ExitListTest, LowerOrdersRunFirstAndTheLastAddedOfAnOrderLeads)
{
    std::string strOut;
    int iStatus = RunProbe({ "exitlist", "order" }, &strOut);

    EXPECT_EQ(iStatus, 0);
    // Orders: B 0x10, C 0x10 (added after B), A 0x20, a routine that
    // returns without EXLST_EXIT 0x30; D was removed again.
    EXPECT_EQ(strOut, "C\nB\nA\nreturns\n");
}

TEST_F(ExitListTest, CheckFailingInsideTheRoutineEndsWithStatus3)
{
    std::string strOut;
    int iStatus = RunProbe({ "exitlist", "routine-asserts" }, &strOut);

    ASSERT_TRUE(WIFEXITED(iStatus)) << "ended by signal " << WTERMSIG(iStatus);
    EXPECT_EQ(WEXITSTATUS(iStatus), 3);
    EXPECT_EQ(strOut, "asserting\n") << "the list ran again, or went on";
}

TEST_F(ExitListTest, ExitFromTheRoutineNeverReturnsNorFails)
{
    std::string strOut;
    // The probe makes every later DosExitList call fail before it ends;
    // EXLST_EXIT must still hand control back.
    int iStatus = RunProbe({ "exitlist", "exit-not-faulted" }, &strOut);

    EXPECT_EQ(iStatus, 0);
    EXPECT_EQ(strOut, "routine\n");
}

TEST_F(ExitListTest, InvalidCallsAreRefused)
{
    auto pfn = [](ULONG) {};

    EXPECT_EQ(DosExitList(EXLST_EXIT, nullptr), (APIRET) ERROR_INVALID_DATA)
        << "EXLST_EXIT outside the exit list";
    EXPECT_EQ(DosExitList(EXLST_REMOVE, pfn), (APIRET) ERROR_INVALID_DATA)
        << "removing a routine that is not listed";
    EXPECT_EQ(DosExitList(0x9F00 | 7, pfn), (APIRET) ERROR_INVALID_DATA)
        << "unknown function";
    EXPECT_EQ(DosExitList(0x9F00 | EXLST_ADD, nullptr), (APIRET) ERROR_INVALID_DATA);
    EXPECT_EQ(DosExitList(0x10000 | EXLST_ADD, pfn), (APIRET) ERROR_INVALID_DATA)
        << "bits above the order byte";
}

}  // namespace
}  // namespace platformtest
