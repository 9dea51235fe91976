// forktally where a call of its own fails: reported, and nothing left.
#include "forktally_tests.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <sys/shm.h>

namespace forktally_tests {
namespace {

using support::PrintTo;

struct CallFailure {
    const char *name; // of the case
    std::vector<std::string> calls;
    int error;
    std::string tag;
    // The removal mark failed: the segment outlives the run, unattached.
    bool leaves_the_segment = false;
    // Those that fail instead where an emulator runs the program, where
    // they differ.
    std::vector<std::string> emulated_calls{};
};

using ForkTallyFailingWhen = testing::TestWithParam<CallFailure>;

// A failed removal mark leaves the segment, which the run must not hold.
void expect_status_one_leaving_the_segment_unattached(
    const support::Result &result)
{
    ASSERT_EQ(result.endings.size(), 1U) << support::describe(result);
    EXPECT_EQ(result.endings[0].code, 1) << support::describe(result);
    const std::vector<support::Segment> left = support::segments_of(result);
    EXPECT_EQ(left.size(), 1U) << "not the one unmarked segment";
    for (const support::Segment &segment : left)
        EXPECT_EQ(segment.attachments, 0U) << "the segment is still attached";
    support::remove_segments(left);
}

TEST_P(ForkTallyFailingWhen, ItReportsTheFailureAloneAndEndsWithStatusOne)
{
    const CallFailure &failure = GetParam();
    const bool emulated =
        support::under_test().emulated && !failure.emulated_calls.empty();
    const support::Result result =
        run({.failing_calls = emulated ? failure.emulated_calls : failure.calls,
             .error = failure.error});
    EXPECT_EQ(result.err,
              failure.tag + ": " + std::strerror(failure.error) + "\n");
    EXPECT_EQ(result.out, "");
    if (failure.leaves_the_segment)
        expect_status_one_leaving_the_segment_unattached(result);
    else
        expect_status_one(result);
}

INSTANTIATE_TEST_SUITE_P(
    Failures, ForkTallyFailingWhen,
    testing::Values(
        CallFailure{.name = "ShmgetRunsOutOfSegments",
                    .calls = {"shmget"},
                    .error = ENOSPC,
                    .tag = "shmget: "},
        CallFailure{.name = "ShmgetLacksMemory",
                    .calls = {"shmget"},
                    .error = ENOMEM,
                    .tag = "shmget: "},
        CallFailure{.name = "ShmatIsRefused",
                    .calls = {"shmat"},
                    .error = EACCES,
                    .tag = "shmat:"},
        CallFailure{.name = "ShmatLacksMemory",
                    .calls = {"shmat"},
                    .error = ENOMEM,
                    .tag = "shmat:"},
        // The removal mark is forktally's one shmctl. qemu-user makes one
        // of its own to learn a segment's size as it attaches it: there
        // the mark alone fails, IPC_RMID, which is 0.
        CallFailure{.name = "ShmctlIsRefused",
                    .calls = {"shmctl"},
                    .error = EPERM,
                    .tag = "shmctl",
                    .leaves_the_segment = true,
                    .emulated_calls = {"shmctl(*,0)"}},
        CallFailure{.name = "ForkHitsTheProcessLimit",
                    .calls = {"fork"},
                    .error = EAGAIN,
                    .tag = "fork"},
        CallFailure{.name = "ForkLacksMemory",
                    .calls = {"fork"},
                    .error = ENOMEM,
                    .tag = "fork"}),
    testing::PrintToStringParamName());

// Should the parent's wait fail, the child's status is unknown: the parent
// reports it and exits 1, and the child, which printed its lines, comes to
// us. The leak checker of a sanitized build waits for a task of its own at
// each process's end, which the failing call would fail too.
TEST(ForkTally, WhenItsWaitFailsItReportsItAndEndsWithStatusOne)
{
    if (support::built_with_sanitizers())
        GTEST_SKIP() << "the leak checker's own wait would fail";
    const support::Result result =
        run({.failing_calls = {"wait4"}, .error = ECHILD});
    EXPECT_EQ(result.err, "waitpid: No child processes\n");
    EXPECT_TRUE(is_whole_tally(result.out)) << support::describe(result);
    ASSERT_EQ(result.endings.size(), 2U) << support::describe(result);
    EXPECT_EQ(result.endings[0].code, 1);
    EXPECT_EQ(result.endings[1].code, 0);
    expect_no_segment_left(result);
}

} // namespace
} // namespace forktally_tests
