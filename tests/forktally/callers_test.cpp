// forktally as its callers start it, and as its child ends.
#include "forktally_tests.h"

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace forktally_tests {
namespace {

using support::PrintTo;

// The forktally parent and child of a run held on a stopped terminal: the
// two that wait on it, the child the one whose parent is the other.
struct Pair {
    pid_t parent = 0;
    pid_t child = 0;
};

Pair held_pair(const support::Process &process)
{
    std::vector<pid_t> waiting;
    for (const pid_t pid : support::processes_of(process))
        if (support::waits_on_output(pid))
            waiting.push_back(pid);
    Pair pair;
    for (const pid_t pid : waiting)
        if (std::ranges::find(waiting, support::parent_of(pid)) !=
            waiting.end())
            pair = {support::parent_of(pid), pid};
    return pair;
}

// Waits until both processes of a run on a stopped terminal block on their
// first lines, and tells which is which.
void hold_both(const support::Process &process, Pair &pair)
{
    ASSERT_TRUE(support::held_on_output(process, 2))
        << "the two processes never both waited on the stopped terminal";
    pair = held_pair(process);
    ASSERT_NE(pair.child, 0) << "no process of the run is the other's child";
}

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

// How the child of a run ends, while its parent prints all its lines.
struct ChildEnd {
    const char *name;
    // Sent to the child while it is held at its first line, or
    // its_writes_fail.
    int signal;
};
// No signal: every write of the child fails instead, and it exits 1.
constexpr int its_writes_fail = 0;
const ChildEnd dumps_core_on_sigquit{.name = "DumpsCoreOnSigquit",
                                     .signal = SIGQUIT};

// Where a child ends, and its parent after it.
const std::vector<Start> places_of_an_end{
    {.name = "ByItsCaller"},
    {.name = "AsTheFirstProcessOfAPidNamespace",
     .namespaces = {"--pid", "--fork"}},
    under_a_hard_core_limit_it_cannot_raise,
    {.name = "ByACallerThatIgnoresSigchld",
     .options = {.ignored_signals = {SIGCHLD}}},
    execd_with_an_ended_child};

// Whether core files go to the folder that a process runs in, as
// /proc/sys/kernel/core_pattern says.
bool cores_go_to_the_working_folder()
{
    std::ifstream setting("/proc/sys/kernel/core_pattern");
    std::string pattern;
    if (!std::getline(setting, pattern))
        throw std::runtime_error("/proc/sys/kernel/core_pattern is unreadable");
    return !pattern.starts_with('|') && pattern.find('/') == std::string::npos;
}

using ForkTallyWhoseChild = testing::TestWithParam<std::tuple<ChildEnd, Start>>;

// Waits until the parent of a run on a stopped terminal waits on its output
// while a child of it has ended, and tells which they are.
void hold_the_parent_of_an_ended_child(const support::Process &process,
                                       Pair &pair)
{
    const bool held = support::wait_until(process, [&] {
        for (const pid_t pid : support::processes_of(process))
            if (const pid_t parent = support::parent_of(pid);
                support::has_ended(pid) && parent != 0 &&
                support::waits_on_output(parent))
                pair = {parent, pid};
        return pair.child != 0;
    });
    if (!held)
        ADD_FAILURE() << "the parent never waited on its output while its "
                         "child had ended";
}

// Runs forktally, on a stopped terminal, until its child ends that way, and
// sets `pids` to those of the two processes, for the census.
support::Result run_until_the_child(const ChildEnd &end,
                                    support::Options options,
                                    std::vector<pid_t> &pids)
{
    options.output = Output::stopped_terminal;
    if (end.signal == its_writes_fail) {
        options.failing_calls = {childs_writes()};
        options.error = EIO;
        support::Process process = start(options);
        Pair pair;
        hold_the_parent_of_an_ended_child(process, pair);
        pids = {pair.parent, pair.child};
        return support::finish(process);
    }
    support::Process process = start(options);
    Pair pair;
    hold_both(process, pair);
    if (pair.child == 0 || kill(pair.child, end.signal) == -1) {
        ADD_FAILURE() << "no child to send " << end.name << " to";
        return {};
    }
    pids = {pair.parent, pair.child};
    return support::finish(process);
}

// The caller sees the child's failure as status 1, and the signal that
// killed it as its own end; the first process of a PID namespace outlives
// a signal it sends itself, and exits with 128 plus its number.
void expect_the_end_seen(const support::Result &result, const ChildEnd &end,
                         const Start &place)
{
    ASSERT_EQ(result.endings.size(), 1U)
        << "the parent ended before it collected its child: "
        << support::describe(result);
    int code = 1;
    int signal = 0;
    if (end.signal != its_writes_fail && !place.first_of_a_pid_namespace()) {
        code = -1;
        signal = end.signal;
    } else if (end.signal != its_writes_fail) {
        code = shell_signal_base + end.signal;
    }
    const support::Ending &seen = result.endings[0];
    EXPECT_EQ(seen.code, code) << support::describe(result);
    EXPECT_EQ(seen.signal, signal) << support::describe(result);
    EXPECT_FALSE(seen.core_dumped) << "the parent dumped core";
}

// Why the core files of a run cannot be counted in its working folder,
// if they cannot: qemu-user leaves core files of its own, the sanitizers'
// runtime turns them off, and a core_pattern may send them elsewhere.
std::optional<std::string> why_cores_cannot_be_counted()
{
    if (support::under_test().emulated)
        return "qemu-user leaves core files of its own";
    if (support::built_with_sanitizers())
        return "the sanitizers' runtime leaves no core file";
    if (!cores_go_to_the_working_folder())
        return "core files do not go to the working folder, as "
               "/proc/sys/kernel/core_pattern says";
    return std::nullopt;
}

// The parent prints all its lines whatever its child's end, and ends as
// its child did, without a core of its own.
TEST_P(ForkTallyWhoseChild,
       EndsThisWayTheParentPrintsAllItsLinesAndEndsAsItsChildDid)
{
    const auto &[end, place] = GetParam();
    const bool emulated = support::under_test().emulated;
    if (emulated && place.first_of_a_pid_namespace() &&
        end.signal != its_writes_fail && end.signal != SIGKILL)
        GTEST_SKIP() << "qemu-user, where the kernel drops the signal it "
                        "raises as the first process of a PID namespace, "
                        "waits for ever";
    support::Options options = place.options;
    if (const auto why = start_in_namespaces(place.namespaces, options))
        GTEST_SKIP() << *why;
    // A core file of the child's goes there, not into the tests' folder.
    const support::TemporaryFolder folder("cores");
    options.directory = folder.path;
    options.dumps_core = true;
    std::vector<pid_t> pids;
    support::Result result = run_until_the_child(end, options, pids);
    set_apart_what_the_caller_left(result, place);
    Tally tally;
    ASSERT_TRUE(read_tally(result.out, tally)) << support::describe(result);
    EXPECT_EQ(tally.parent.size(), size_t{lines_each});
    EXPECT_EQ(tally.child.size(), 0U);
    // qemu-user reports a signal that dumps core itself.
    const std::string said =
        emulated ? support::replace(result.err,
                                    "qemu: uncaught target signal [0-9]+ "
                                    "\\([A-Za-z ]+\\) - core dumped\\n",
                                    "")
                 : result.err;
    EXPECT_EQ(said, end.signal != its_writes_fail
                        ? ""
                        : "write: Input/output error\n");
    expect_the_end_seen(result, end, place);
    expect_no_segment_left(result, pids);
}

INSTANTIATE_TEST_SUITE_P(
    Ends, ForkTallyWhoseChild,
    testing::Combine(testing::Values(ChildEnd{.name = "IsKilledBySigterm",
                                              .signal = SIGTERM},
                                     ChildEnd{.name = "IsKilledBySigkill",
                                              .signal = SIGKILL},
                                     dumps_core_on_sigquit,
                                     ChildEnd{
                                         .name = "ExitsOneAfterItsWritesFail",
                                         .signal = its_writes_fail}),
                     testing::ValuesIn(places_of_an_end)),
    testing::PrintToStringParamName());

// Where the child alone gets a signal that dumps core, its core file is the
// only one in the folder they run in: the parent, which raises the signal
// after it, dumps none. Where core files cannot be counted there, this is
// skipped; the parent's status, above, says it dumped none.
using ForkTallyWhoseChildAloneDumpsCore = testing::TestWithParam<Start>;

TEST_P(ForkTallyWhoseChildAloneDumpsCore, ItsCoreFileIsTheOnlyOne)
{
    if (const auto why = why_cores_cannot_be_counted())
        GTEST_SKIP() << "the core files cannot be counted: " << *why;
    const Start &place = GetParam();
    support::Options options = place.options;
    if (const auto why = start_in_namespaces(place.namespaces, options))
        GTEST_SKIP() << *why;
    const support::TemporaryFolder folder("cores");
    options.directory = folder.path;
    options.dumps_core = true;
    std::vector<pid_t> pids;
    support::Result result =
        run_until_the_child(dumps_core_on_sigquit, options, pids);
    set_apart_what_the_caller_left(result, place);
    ASSERT_EQ(result.endings.size(), 1U) << support::describe(result);
    const auto cores = static_cast<size_t>(
        std::distance(std::filesystem::directory_iterator(folder.path),
                      std::filesystem::directory_iterator()));
    EXPECT_EQ(cores, 1U) << "not the child's core file alone";
    expect_no_segment_left(result, pids);
}

INSTANTIATE_TEST_SUITE_P(Places, ForkTallyWhoseChildAloneDumpsCore,
                         testing::ValuesIn(places_of_an_end),
                         testing::PrintToStringParamName());

// Where the parent cannot give up its own core dump, as under a sandbox's
// seccomp rule that denies it, it says so on standard error, and then ends
// by its child's signal as before.
TEST(ForkTally, WhenItCannotGiveUpItsCoreDumpItSaysSoAndEndsAsItsChildDid)
{
    // PR_SET_DUMPABLE, to 0.
    const support::Options options{.failing_calls = {"prctl(4,0)"},
                                   .error = EPERM};
    std::vector<pid_t> pids;
    const support::Result result = run_until_the_child(
        {.name = "IsKilledBySigterm", .signal = SIGTERM}, options, pids);
    EXPECT_EQ(result.err, "prctl: Operation not permitted\n");
    ASSERT_EQ(result.endings.size(), 1U) << support::describe(result);
    EXPECT_EQ(result.endings[0].signal, SIGTERM) << support::describe(result);
    expect_no_segment_left(result, pids);
}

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
