// forktally where its writes fail, or the kernel refuses them by a signal:
// each process's report and end, and nothing left.
#include "forktally_tests.h"

#include <cerrno>
#include <csignal>

namespace forktally_tests {
namespace {

using support::PrintTo;

// On a terminal each line is a write of its own, and the child's are
// shorter than the father's: the writes of one process alone fail. It reports
// and exits 1, the other prints all its lines, and the caller sees status 1
// whichever process failed.
struct OneWriter {
    const char *name;
    std::string failing; // the writes that fail
    bool child;          // whether they are the child's
};

using ForkTallyWhenTheWritesFailOf = testing::TestWithParam<OneWriter>;

TEST_P(ForkTallyWhenTheWritesFailOf,
       ItsOwnLinesAloneAreLostAndTheCallerSeesStatusOne)
{
    const support::Result result = run({.output = Output::terminal,
                                        .failing_calls = {GetParam().failing},
                                        .error = EIO});
    Tally tally;
    ASSERT_TRUE(read_tally(result.out, tally)) << support::describe(result);
    const bool child = GetParam().child;
    EXPECT_EQ(tally.parent.size(), child ? size_t{lines_each} : 0U);
    EXPECT_EQ(tally.child.size(), child ? 0U : size_t{lines_each});
    EXPECT_EQ(result.err, "write: Input/output error\n");
    expect_status_one(result);
}

INSTANTIATE_TEST_SUITE_P(Writers, ForkTallyWhenTheWritesFailOf,
                         testing::Values(OneWriter{.name = "TheChild",
                                                   .failing = childs_writes(),
                                                   .child = true},
                                         OneWriter{.name = "TheParent",
                                                   .failing = fathers_writes(),
                                                   .child = false}),
                         testing::PrintToStringParamName());

// What reaches the output before a failed write.
enum class Printed : std::uint8_t {
    unread,    // there is nothing to read it back from
    nothing,   // no line: the first write failed
    every_line // every line went out, and only the close failed
};

struct WriteFailure {
    const char *name;
    support::Options options;
    std::string report; // what each process says
    Printed printed;
    bool first_write_fails = false; // of each process, and no other: strace
};

using ForkTallyFailingToWriteOnto = testing::TestWithParam<WriteFailure>;

void expect_printed(const support::Result &result, Printed printed)
{
    switch (printed) {
    case Printed::unread:
        EXPECT_EQ(result.out, std::nullopt) << "read back, though it says not";
        break;
    case Printed::nothing:
        EXPECT_EQ(result.out, "") << "lines after a failed write";
        break;
    case Printed::every_line:
        EXPECT_TRUE(is_whole_tally(result.out)) << support::describe(result);
        break;
    }
}

// A process whose write fails writes nothing more, so that no line follows
// the lost ones; a failure that only close reports is reported too. The
// parent ends after its child, with status 1.
TEST_P(ForkTallyFailingToWriteOnto,
       EachProcessReportsItsFailedWritesAndEndsWithStatusOne)
{
    const WriteFailure &failure = GetParam();
    const support::TracedRun traced =
        failure.first_write_fails
            ? run_traced(failure.options, "write",
                         {"-e", "inject=write:error=EIO:when=1"})
            : support::TracedRun{run(failure.options)};
    const support::Result &result = traced.result;
    EXPECT_EQ(result.err, failure.report + failure.report);
    expect_printed(result, failure.printed);
    // Under strace, strace ends with the status of the parent it collects.
    expect_status_one(result, traced.pids());
}

INSTANTIATE_TEST_SUITE_P(
    WriteFailures, ForkTallyFailingToWriteOnto,
    testing::Values(
        WriteFailure{.name = "AFullDevice",
                     .options = {.output = Output::full_device},
                     .report = "write: No space left on device\n",
                     .printed = Printed::unread},
        WriteFailure{.name = "AClosedDescriptor",
                     .options = {.output = Output::closed},
                     .report = "write: Bad file descriptor\n",
                     .printed = Printed::unread},
        WriteFailure{.name = "AHungUpTerminal",
                     .options = {.output = Output::hung_up_terminal},
                     .report = "write: Input/output error\n",
                     .printed = Printed::unread},
        WriteFailure{.name = "APipeWithNoReaderWhileSigpipeIsIgnored",
                     .options = {.output = Output::broken_pipe,
                                 .ignored_signals = {SIGPIPE}},
                     .report = "write: Broken pipe\n",
                     .printed = Printed::unread},
        WriteFailure{.name = "APipeWithNoReaderWhileSigpipeIsBlocked",
                     .options = {.output = Output::broken_pipe,
                                 .blocked_signals = {SIGPIPE}},
                     .report = "write: Broken pipe\n",
                     .printed = Printed::unread},
        WriteFailure{.name = "AFullNonBlockingPipe",
                     .options = {.output = Output::full_non_blocking_pipe},
                     .report = "write: Resource temporarily unavailable\n",
                     .printed = Printed::unread},
        WriteFailure{.name = "APipeThatFailsEachProcessesFirstWrite",
                     .options = {},
                     .report = "write: Input/output error\n",
                     .printed = Printed::nothing,
                     .first_write_fails = true},
        WriteFailure{.name = "ATerminalThatFailsEachProcessesFirstWrite",
                     .options = {.output = Output::terminal},
                     .report = "write: Input/output error\n",
                     .printed = Printed::nothing,
                     .first_write_fails = true},
        WriteFailure{.name = "APipeWhoseCloseFails",
                     .options = {.failing_calls = {"close(1)"}, .error = EIO},
                     .report = "write: Input/output error\n",
                     .printed = Printed::every_line}),
    testing::PrintToStringParamName());

// A write that the kernel refuses by a signal ends each process by that
// signal at its first write, before the parent can wait, and the child
// comes to us.
using ForkTallyWhereItsWritesAreRefused =
    testing::TestWithParam<support::Refusal>;

TEST_P(ForkTallyWhereItsWritesAreRefused, BothProcessesEndByTheSignal)
{
    // A core file of SIGXFSZ's goes there, not into the tests' folder.
    const support::TemporaryFolder folder("refused");
    const support::Result result =
        run(support::refused_by(GetParam(), {.directory = folder.path}));
    EXPECT_EQ(result.err, "");
    ASSERT_EQ(result.endings.size(), 2U) << support::describe(result);
    for (const support::Ending &ending : result.endings)
        EXPECT_EQ(ending.signal, GetParam().signal)
            << support::describe(result);
    expect_no_segment_left(result);
}

INSTANTIATE_TEST_SUITE_P(Refusals, ForkTallyWhereItsWritesAreRefused,
                         testing::ValuesIn(support::refusals()),
                         testing::PrintToStringParamName());

// The first process of a PID namespace does not end through SIGPIPE: the
// parent reports its failed write, its child dies of the signal, and it
// exits as a shell reports a child that SIGPIPE ended.
TEST(ForkTally, AsTheFirstProcessOfAPidNamespaceOnAPipeWithNoReaderItExits141)
{
    support::Options options{.output = Output::broken_pipe};
    if (const auto why = start_in_namespaces({"--pid", "--fork"}, options))
        GTEST_SKIP() << *why;
    const support::Result result = run(options);
    EXPECT_EQ(result.err, "write: Broken pipe\n");
    ASSERT_EQ(result.endings.size(), 1U) << support::describe(result);
    // As the page says it, 128 plus SIGPIPE's 13.
    constexpr int exit_status = 141;
    EXPECT_EQ(result.endings[0].code, exit_status);
    expect_no_segment_left(result);
}

} // namespace
} // namespace forktally_tests
