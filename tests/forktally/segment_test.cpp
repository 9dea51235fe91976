// forktally's segment and its counter: made, shared, updated and gone.
#include "forktally_tests.h"

#include <cerrno>
#include <csignal>
#include <map>
#include <optional>
#include <sys/shm.h>

namespace forktally_tests {
namespace {

using support::PrintTo;

// How many instructions of each function match `pattern`.
std::map<std::string, long> counts_of(const std::vector<std::string> &code,
                                      const std::string &pattern)
{
    std::map<std::string, long> counts;
    for (const std::string &instruction : code)
        if (!support::search(instruction, pattern).empty())
            ++counts[instruction.substr(0, instruction.find(':'))];
    return counts;
}

// The instructions of the update's form that one function holds, each as
// often as the first of them.
void expect_whole_copies(const std::string &function,
                         const std::map<std::string, long> &counts)
{
    const auto &[first, copies] = *counts.begin();
    for (const auto &[pattern, count] : counts)
        if (pattern != first) {
            EXPECT_EQ(count, copies)
                << function << " holds " << count << " of " << pattern
                << " but " << copies << " of " << first;
        }
}

// The update is the atomic read-modify-write that the architecture's line
// of the list names, which the other process cannot cut into: inlined where
// the build optimises, in a function of its own where not. The compiler may
// copy the loop, so the form may stand more than once, but every copy is
// whole: each function holds each of the form's instructions that it holds
// at all as often as the others, where it holds more than one (arm64's
// main calls a function that holds the rest). That no other access
// touches the counter is the watchpoint's to prove, below.
TEST(ForkTally, UpdatesTheCounterByAnAtomicReadModifyWrite)
{
    if (!support::under_test().listed)
        GTEST_SKIP() << "no entry of cmake/architectures.cmake names "
                     << support::under_test().name << ", or its atomic form";
    const std::vector<std::string> code = support::disassembly(forktally());
    const std::vector<std::string> &form = support::under_test().atomic_update;
    ASSERT_FALSE(form.empty()) << "no form is listed for this architecture";
    std::map<std::string, std::map<std::string, long>> by_function;
    for (const std::string &pattern : form) {
        const std::map<std::string, long> counts = counts_of(code, pattern);
        EXPECT_FALSE(counts.empty()) << "nothing matches " << pattern;
        for (const auto &[function, count] : counts)
            by_function[function][pattern] = count;
    }
    for (const auto &[function, counts] : by_function)
        expect_whole_copies(function, counts);
}

// gdb counts, by a hardware watchpoint, how often the parent reads or
// writes the shared word after the fork: once an iteration, in the one
// atomic addition, so that no other write can undo the other process's.
// A debugger sees the memory accesses of a program that this machine runs
// itself, not those of an emulated one.
TEST(ForkTally, AfterTheForkTheParentTouchesTheCounterOnlyOnceAnIteration)
{
    if (support::under_test().emulated)
        GTEST_SKIP() << "an emulator runs the programs of "
                     << support::under_test().name;
    const support::Result result =
        run({.command_prefix = under_gdb(COUNTER_ACCESSES)});
    const support::Groups counted = support::search(
        result.err, "(^|\\n)parent ([0-9]+): accesses: ([0-9]+)\\n");
    ASSERT_FALSE(counted.empty())
        << "gdb counted nothing: " << support::describe(result);
    EXPECT_EQ(std::stoi(counted[3]), lines_each);
    expect_no_segment_left(result, {std::stoi(counted[2])});
}

// Each process blocks on its first line of a stopped terminal. By then each
// has made its first addition, and the segment both share is marked for
// removal already: the mark follows the attach, before anything is written.
// Once started again, the two count side by side.
TEST(ForkTally, HeldAtTheirFirstLinesBothShareOneSegmentMarkedForRemoval)
{
    support::Process process = start({.output = Output::stopped_terminal});
    ASSERT_TRUE(support::held_on_output(process, 2))
        << "the two processes never both waited on the stopped terminal";
    const std::vector<support::Segment> segments =
        support::segments_of(process);
    ASSERT_EQ(segments.size(), 1U);
    EXPECT_EQ(segments[0].key, IPC_PRIVATE);
    EXPECT_EQ(segments[0].size, 4U);
    EXPECT_EQ(segments[0].mode & 0777, 0600U);
    EXPECT_NE(segments[0].mode & SHM_DEST, 0U) << "not marked for removal";
    EXPECT_EQ(segments[0].attachments, 2U);

    const support::Result result = support::finish(process);
    expect_normal_run(result);
    // The two smallest values are the processes' first additions.
    Additions additions;
    ASSERT_TRUE(is_whole_tally(result.out, &additions));
    EXPECT_NE(additions[0].second, additions[1].second)
        << "one process added twice before the other's first addition";
}

TEST(ForkTally, KilledWhileBothProcessesAreHeldItLeavesNoSegment)
{
    std::vector<support::Segment> segments;
    {
        support::Process process = start({.output = Output::stopped_terminal});
        ASSERT_TRUE(support::held_on_output(process, 2));
        segments = support::segments_of(process);
        ASSERT_EQ(segments.size(), 1U);
    } // killed, and collected
    const std::vector<int> ids = support::segment_ids();
    const bool left = std::ranges::find(ids, segments[0].id) != ids.end();
    EXPECT_FALSE(left) << "segment " << segments[0].id << " outlived the run";
    if (left)
        support::remove_segments(segments);
}

// Between the segment's creation and its removal mark, every signal that
// can be blocked waits: gdb holds forktally at a point of that window while
// the signal is sent from outside, then lets it go on. The signal ends it
// once the mark is made, as it would have ended it there, before any line,
// and no segment is left.
struct Interruption {
    const char *name;   // of the case
    const char *signal; // as kill(1) names it
    int number;
};

// A point of the window, as tests/gdb/signal_before_mark.py names it.
struct WindowPoint {
    const char *name;
    const char *point;
};

// The run of forktally that gdb holds at `point` while `signal` is sent.
support::Result run_sent(const char *signal, const char *point,
                         support::Options options = {})
{
    options.command_prefix = under_gdb(SIGNAL_BEFORE_MARK);
    options.environment = {std::string("SIGNAL=") + signal,
                           std::string("POINT=") + point};
    return run(options);
}

// The pid gdb said it started, or held, where it said so.
std::optional<pid_t> pid_said(const support::Result &result,
                              const std::string &what)
{
    const support::Groups said =
        support::search(result.err, "(^|\\n)" + what + ": ([0-9]+)\\n");
    if (said.empty())
        return std::nullopt;
    return std::stoi(said[2]);
}

bool ended_by(const support::Result &result, int number)
{
    return !support::search(result.err, "(^|\\n)ended by signal " +
                                            std::to_string(number) + "\\n")
                .empty();
}

// Whether a line of forktally's is among what gdb's run printed.
bool printed_a_line(const support::Result &result)
{
    return !support::search(result.out.value_or(""), child_line).empty() ||
           !support::search(result.out.value_or(""), parent_line).empty();
}

using ForkTallySentBeforeItsMark =
    testing::TestWithParam<std::tuple<WindowPoint, Interruption>>;

TEST_P(ForkTallySentBeforeItsMark, EndsByThatSignalAndLeavesNoSegment)
{
    if (support::under_test().emulated)
        GTEST_SKIP() << "an emulator runs the programs of "
                     << support::under_test().name;
    const auto &[where, interruption] = GetParam();
    // A core file of SIGQUIT's goes there, not into the tests' folder.
    const support::TemporaryFolder folder("signalled");
    const support::Result result =
        run_sent(interruption.signal, where.point, {.directory = folder.path});
    const std::optional<pid_t> started = pid_said(result, "started");
    if (!started)
        FAIL() << "gdb did not start forktally: " << support::describe(result);
    if (!pid_said(result, "held")) {
        ADD_FAILURE() << "gdb did not hold forktally: "
                      << support::describe(result);
        expect_no_segment_left(result, {*started});
        return;
    }
    EXPECT_TRUE(ended_by(result, interruption.number))
        << "forktally did not end by " << interruption.signal << ": "
        << support::describe(result);
    EXPECT_FALSE(printed_a_line(result)) << support::describe(result);
    expect_no_segment_left(result, {*started});
}

INSTANTIATE_TEST_SUITE_P(
    Signals, ForkTallySentBeforeItsMark,
    testing::Combine(
        testing::Values(WindowPoint{"OnceShmgetHasReturned", "shmget returned"},
                        WindowPoint{"AtItsCallOfShmat", "shmat"},
                        WindowPoint{"AtItsCallOfShmctl", "shmctl"}),
        testing::Values(
            Interruption{
                .name = "Sigint", .signal = "SIGINT", .number = SIGINT},
            Interruption{
                .name = "Sigterm", .signal = "SIGTERM", .number = SIGTERM},
            Interruption{
                .name = "Sighup", .signal = "SIGHUP", .number = SIGHUP},
            Interruption{
                .name = "Sigquit", .signal = "SIGQUIT", .number = SIGQUIT})),
    testing::PrintToStringParamName());

// A signal that comes while shmget fails waits too, and then ends forktally
// by that signal, its report made: the caller's mask is given back on the
// way out as well.
TEST(ForkTally, SentASignalWhileShmgetFailsItEndsByThatSignalAfterItsReport)
{
    if (support::under_test().emulated)
        GTEST_SKIP() << "an emulator runs the programs of "
                     << support::under_test().name;
    const support::Result result =
        run_sent("SIGTERM", "shmget returned",
                 {.failing_calls = {"shmget"}, .error = ENOSPC});
    if (!pid_said(result, "held"))
        FAIL() << "gdb did not hold forktally: " << support::describe(result);
    EXPECT_FALSE(
        support::search(result.err, "shmget: : No space left on device\\n")
            .empty())
        << support::describe(result);
    EXPECT_TRUE(ended_by(result, SIGTERM))
        << "forktally did not end by SIGTERM: " << support::describe(result);
    EXPECT_FALSE(printed_a_line(result)) << support::describe(result);
}

// Each process detaches the segment before its last block goes out, as
// strace records each one's calls: the child's lines are one block, which
// its close writes; the parent's last block comes after its detach too.
TEST(ForkTally, EachProcessDetachesTheSegmentBeforeItsLastBlockGoesOut)
{
    const support::TracedRun traced = run_traced({}, "shmdt,write");
    expect_normal_run(traced.result, traced.pids());
    size_t detached = 0;
    for (const support::TracedProcess &process : traced.processes) {
        const auto detach =
            std::ranges::find_if(process.calls, [](const std::string &call) {
                return call.starts_with("shmdt(");
            });
        if (detach == process.calls.end())
            continue;
        ++detached;
        EXPECT_TRUE(std::ranges::any_of(detach, process.calls.end(),
                                        [](const std::string &call) {
                                            return call.starts_with("write(1,");
                                        }))
            << "process " << process.pid << " wrote no block after its detach";
    }
    EXPECT_EQ(detached, 2U) << "not each of the two processes detached";
}

// The segment is asked for by the key IPC_PRIVATE, which always makes a
// new one, as strace records the call; in a fresh IPC namespace, as in a
// new container, it is the namespace's first, whose id is 0, and the
// census taken there finds none left.
struct Namespace {
    const char *name;
    bool fresh;     // a new IPC namespace, or the caller's
    std::string id; // the segment's, where known
};

using ForkTallySucceedingIn = testing::TestWithParam<Namespace>;

TEST_P(ForkTallySucceedingIn,
       ItAsksForANewPrivateSegmentOfFourBytesForItsOwnerAlone)
{
    support::Options options;
    if (GetParam().fresh) {
        std::string why;
        options.ipc_namespace = support::IpcNamespace::make(why);
        if (!options.ipc_namespace)
            GTEST_SKIP() << why;
    }
    const support::TracedRun traced = run_traced(options, "shmget");
    expect_normal_run(traced.result, traced.pids());
    const std::vector<std::string> calls = support::calls_to("shmget", traced);
    ASSERT_EQ(calls.size(), 1U) << "not one shmget";
    const support::Groups asked = support::match(
        calls[0], R"(shmget\(IPC_PRIVATE, 4, IPC_CREAT\|0600\) += ([0-9]+))");
    ASSERT_FALSE(asked.empty()) << calls[0];
    if (!GetParam().id.empty()) {
        EXPECT_EQ(asked[1], GetParam().id);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Namespaces, ForkTallySucceedingIn,
    testing::Values(
        Namespace{.name = "ItsCallersIpcNamespace", .fresh = false, .id = ""},
        Namespace{.name = "AFreshIpcNamespace", .fresh = true, .id = "0"}),
    testing::PrintToStringParamName());

} // namespace
} // namespace forktally_tests
