// forktally as its callers start it.
#include "forktally_tests.h"

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace forktally_tests {
namespace {

using support::PrintTo;

// Stops the child, starts the terminal again and lets the parent run on
// until it ends or waits, which it must; then lets the child go on.
void run_the_parent_first(support::Process &process, const Pair &pair)
{
    ASSERT_EQ(kill(pair.child, SIGSTOP), 0);
    ASSERT_TRUE(support::wait_until(
        process, [&] { return support::has_stopped(pair.child); }));
    support::release_output(process);
    ASSERT_TRUE(support::wait_until(process, [&] {
        return support::has_ended(pair.parent) ||
               support::waits_for_a_child(pair.parent);
    })) << "the parent neither ended nor waited";
    EXPECT_FALSE(support::has_ended(pair.parent))
        << "the parent ended while its child was stopped";
    ASSERT_EQ(kill(pair.child, SIGCONT), 0);
}

using ForkTallySucceedingWhenStarted = testing::TestWithParam<Start>;

// Where the run's first process ending ends the rest, as the kernel ends a
// PID namespace with its first process and hangs up a terminal with the
// leader of its session, a parent that ends first loses its child's lines.
// The child is stopped at its first line while the parent runs on: the
// parent must come to wait for it, not end.
TEST_P(ForkTallySucceedingWhenStarted,
       ItsParentWaitsForItsChildAndBothPrintEveryLine)
{
    support::Options options = GetParam().options;
    options.output = Output::stopped_terminal;
    if (const auto why = start_in_namespaces(GetParam().namespaces, options))
        GTEST_SKIP() << *why;
    support::Process process = start(options);
    Pair pair;
    ASSERT_NO_FATAL_FAILURE(hold_both(process, pair));
    ASSERT_NO_FATAL_FAILURE(run_the_parent_first(process, pair));
    support::Result result = support::finish(process);
    set_apart_what_the_caller_left(result, GetParam());
    expect_normal_run(result, {pair.parent, pair.child});
}

INSTANTIATE_TEST_SUITE_P(
    Callers, ForkTallySucceedingWhenStarted,
    testing::Values(Start{.name = "ByItsCaller"},
                    Start{.name = "AsTheFirstProcessOfAPidNamespace",
                          .namespaces = {"--pid", "--fork"}},
                    Start{.name = "AsTheLeaderOfItsTerminalsSession",
                          .options = {.session_leader = true}},
                    Start{.name = "ByACallerThatIgnoresSigchld",
                          .options = {.ignored_signals = {SIGCHLD}}},
                    execd_with_an_ended_child),
    testing::PrintToStringParamName());

// A caller's mask of blocked signals, as a shell or a service manager may
// leave it.
struct CallersMask {
    const char *name;
    std::vector<int> blocked;
};

// A set of signals that /proc shows of a process, one bit each, bit n - 1
// for signal n: "SigBlk" those it blocks, "SigPnd" and "ShdPnd" those
// pending for its thread and for the process.
unsigned long long signals_of(pid_t pid, const std::string &field)
{
    constexpr int hexadecimal = 16;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with(field + ":"))
            return std::stoull(
                line.substr(line.find_first_not_of(" \t", field.size() + 1)),
                nullptr, hexadecimal);
    throw std::runtime_error("/proc/" + std::to_string(pid) +
                             "/status shows no " + field);
}

using ForkTallyStartedWithBlocked = testing::TestWithParam<CallersMask>;

// Every signal waits only until the segment is marked: then the caller's
// mask is back, exactly, in both processes.
TEST_P(ForkTallyStartedWithBlocked, BothProcessesRunWithTheMaskTheirCallerLeft)
{
    unsigned long long callers = 0;
    for (const int number : GetParam().blocked)
        callers |= 1ULL << (number - 1);
    support::Process process = start({.output = Output::stopped_terminal,
                                      .blocked_signals = GetParam().blocked});
    Pair pair;
    ASSERT_NO_FATAL_FAILURE(hold_both(process, pair));
    EXPECT_EQ(signals_of(pair.parent, "SigBlk"), callers) << "the parent's";
    EXPECT_EQ(signals_of(pair.child, "SigBlk"), callers) << "the child's";
    expect_normal_run(support::finish(process), {pair.parent, pair.child});
}

INSTANTIATE_TEST_SUITE_P(
    Masks, ForkTallyStartedWithBlocked,
    testing::Values(CallersMask{.name = "None", .blocked = {}},
                    CallersMask{.name = "SigpipeSigtermAndSigchld",
                                .blocked = {SIGPIPE, SIGTERM, SIGCHLD}}),
    testing::PrintToStringParamName());

// As the first process of a PID namespace, forktally has no handler for
// any signal, so the kernel drops at once, rather than keeps pending, the
// signal of a container's plain stop, sent from outside: the run goes on
// and prints every line.
struct PlainStop {
    const char *name;
    int signal;
};

using ForkTallyFirstOfAPidNamespaceSent = testing::TestWithParam<PlainStop>;

TEST_P(ForkTallyFirstOfAPidNamespaceSent,
       WhileItWaitsOnItsOutputTheSignalIsDroppedAndEveryLinePrinted)
{
    support::Options options{.output = Output::stopped_terminal};
    if (const auto why = start_in_namespaces({"--pid", "--fork"}, options))
        GTEST_SKIP() << *why;
    support::Process process = start(options);
    Pair pair;
    ASSERT_NO_FATAL_FAILURE(hold_both(process, pair));
    ASSERT_EQ(kill(pair.parent, GetParam().signal), 0);
    EXPECT_EQ(signals_of(pair.parent, "ShdPnd") |
                  signals_of(pair.parent, "SigPnd"),
              0ULL)
        << "the signal was kept pending";
    expect_normal_run(support::finish(process), {pair.parent, pair.child});
}

INSTANTIATE_TEST_SUITE_P(
    PlainStops, ForkTallyFirstOfAPidNamespaceSent,
    testing::Values(PlainStop{.name = "Sigterm", .signal = SIGTERM},
                    PlainStop{.name = "Sigint", .signal = SIGINT},
                    PlainStop{.name = "Sighup", .signal = SIGHUP}),
    testing::PrintToStringParamName());

// A caller that ignores SIGCHLD would have the kernel collect a child that
// ends while that holds: gdb holds the parent as its fork returns until its
// child has ended, so that it collects the child only after that.
TEST(ForkTally, FromACallerThatIgnoresSigchldItCollectsAChildThatEndedFirst)
{
    if (support::under_test().emulated)
        GTEST_SKIP() << "an emulator runs the programs of "
                     << support::under_test().name;
    // gdb sets SIGCHLD's action itself, which an exec turns back to the
    // default: env ignores it again just before forktally starts.
    std::vector<std::string> prefix = under_gdb(PARENT_HELD_AFTER_FORK);
    prefix.insert(prefix.end(), {"env", "--ignore-signal=CHLD"});
    const support::Result result = run({.command_prefix = prefix});
    const support::Groups held = support::search(
        result.err, "(^|\\n)parent ([0-9]+): its child ended\\n");
    ASSERT_FALSE(held.empty())
        << "gdb did not hold the parent until its child had ended: "
        << support::describe(result);
    EXPECT_TRUE(is_whole_tally(result.out)) << support::describe(result);
    EXPECT_FALSE(support::search(result.err, "(^|\\n)exited with 0\\n").empty())
        << support::describe(result);
    expect_no_segment_left(result, {std::stoi(held[2])});
}

} // namespace
} // namespace forktally_tests
