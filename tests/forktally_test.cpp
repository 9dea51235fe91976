#include "support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits.h>
#include <map>
#include <sched.h>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/shm.h>
#include <unistd.h>
#include <utility>

using support::Output;

namespace {

using support::PrintTo;

std::string forktally()
{
    return support::under_test().program("forktally");
}

constexpr int lines_each = 100;
constexpr int child_increment = 8;
constexpr int parent_increment = 1;
constexpr int last_value = lines_each * (child_increment + parent_increment);
// How a shell reports a process that a signal ended: 128 + its number.
constexpr int shell_signal_base = 128;

// The two processes' lines, each with the value it wrote.
constexpr const char *child_line = R"(child: I write (0|[1-9][0-9]*)!)";
constexpr const char *parent_line =
    R"(father: May the force or at least (0|[1-9][0-9]*) % of it be with you, my son!)";

std::string father_line(int value)
{
    return "father: May the force or at least " + std::to_string(value) +
           " % of it be with you, my son!\n";
}

// The values of each process's lines, in the order printed.
struct Tally {
    std::vector<int> child;
    std::vector<int> parent;
};

// Reads a run's output: fails where it was not read, where a line is in
// neither format, and where the last is cut short.
testing::AssertionResult read_tally(const std::optional<std::string> &out,
                                    Tally &tally)
{
    if (!out)
        return testing::AssertionFailure() << "the output was not read";
    if (!out->empty() && out->back() != '\n')
        return testing::AssertionFailure() << "the last line is cut short";
    int number = 0;
    for (const std::string &line : support::lines_of(*out)) {
        ++number;
        if (const auto child = support::match(line, child_line); !child.empty())
            tally.child.push_back(std::stoi(child[1]));
        else if (const auto parent = support::match(line, parent_line);
                 !parent.empty())
            tally.parent.push_back(std::stoi(parent[1]));
        else
            return testing::AssertionFailure()
                   << "line " << number << " is neither format: \"" << line
                   << "\"";
    }
    return testing::AssertionSuccess();
}

// Each value a run printed, with the increment of the process that wrote
// it, smallest first.
using Additions = std::vector<std::pair<int, int>>;

// Checks a whole run's output: every line in one of the two formats, 100 of
// each, each process's values growing, and, sorted, every value the one
// before plus the increment of its writer, up to 900: in this run no update
// was lost. Which line comes last is the scheduler's choice, not always
// 900's. Sets `additions`, where given.
testing::AssertionResult is_whole_tally(const std::optional<std::string> &out,
                                        Additions *additions = nullptr)
{
    Tally tally;
    if (testing::AssertionResult read = read_tally(out, tally); !read)
        return read;
    if (tally.child.size() != lines_each || tally.parent.size() != lines_each)
        return testing::AssertionFailure()
               << tally.child.size() << " child lines and "
               << tally.parent.size() << " parent lines";
    if (!std::ranges::is_sorted(tally.child, std::less_equal<>()) ||
        !std::ranges::is_sorted(tally.parent, std::less_equal<>()))
        return testing::AssertionFailure() << "a process's values do not grow";
    Additions values;
    for (int value : tally.child)
        values.emplace_back(value, child_increment);
    for (int value : tally.parent)
        values.emplace_back(value, parent_increment);
    std::ranges::sort(values);
    int previous = 0;
    for (auto [value, increment] : values) {
        if (value != previous + increment)
            return testing::AssertionFailure()
                   << value << " follows " << previous << ", not " << previous
                   << " + " << increment << ": an update was lost";
        previous = value;
    }
    if (previous != last_value)
        return testing::AssertionFailure()
               << "the largest value is " << previous;
    if (additions != nullptr)
        *additions = values;
    return testing::AssertionSuccess();
}

// A segment left behind is reported, then removed, so that a failing suite
// does not fill the machine with them.
void expect_no_segment_left(const support::Result &result,
                            const std::vector<pid_t> &traced = {})
{
    const std::vector<support::Segment> left =
        support::segments_of(result, traced);
    for (const support::Segment &segment : left)
        ADD_FAILURE() << "segment " << segment.id << " of process "
                      << segment.creator << ", mode " << std::oct
                      << segment.mode << std::dec << ", " << segment.attachments
                      << " attachments, outlived the run: "
                      << support::describe(result);
    support::remove_segments(left);
}

// Every line whole, the one status 0, and nothing outlives the run: the
// started process collected its child, so that no orphan came to us, and a
// file held every line by the time the run was collected.
void expect_normal_run(const support::Result &result,
                       const std::vector<pid_t> &traced = {})
{
    EXPECT_TRUE(is_whole_tally(result.out)) << support::describe(result);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.written_late, "") << "written after the run ended";
    ASSERT_EQ(result.endings.size(), 1U)
        << "the parent ended before it collected its child: "
        << support::describe(result);
    EXPECT_EQ(result.endings[0].code, 0) << support::describe(result);
    EXPECT_FALSE(result.hung);
    expect_no_segment_left(result, traced);
}

// A failed run: one status, 1, for the whole run, and no segment left.
void expect_status_one(const support::Result &result,
                       const std::vector<pid_t> &traced = {})
{
    ASSERT_EQ(result.endings.size(), 1U) << support::describe(result);
    EXPECT_EQ(result.endings[0].code, 1) << support::describe(result);
    expect_no_segment_left(result, traced);
}

// Has the program start in new namespaces of the kinds given, as
// unshare(1) names them, if any, and in a user namespace of its own where
// the tests do not run as root. Says why not where that is not allowed.
std::optional<std::string>
start_in_namespaces(const std::vector<std::string> &kinds,
                    support::Options &options)
{
    if (kinds.empty())
        return std::nullopt;
    std::vector<std::string> words{UNSHARE};
    if (geteuid() != 0 && std::ranges::find(kinds, "--user") == kinds.end())
        words.insert(words.end(), {"--user", "--map-root-user"});
    words.insert(words.end(), kinds.begin(), kinds.end());
    std::vector<std::string> probe(words);
    probe.emplace_back("true");
    const support::Result tried = support::run_tool(probe);
    if (tried.endings.empty() || tried.endings[0].code != 0)
        return "no such namespace can be made here: " + tried.err;
    // Debian 11's unshare (util-linux 2.36) leaves SIGINT and SIGTERM
    // ignored in the command it forks; env sets them to their defaults.
    words.insert(words.end(), {"/usr/bin/env", "--default-signal=INT,TERM"});
    options.command_prefix = words;
    return std::nullopt;
}

// The page shows each process's line as the program prints it.
TEST(ForkTallyPage, ShowsTheLinesOfBothProcessesInTheirFormats)
{
    if (!support::pages_can_be_rendered())
        GTEST_SKIP() << "no mandoc to render the page";
    const std::vector<std::string> page = support::rendered_page("forktally");
    for (const char *format : {child_line, parent_line})
        EXPECT_TRUE(std::ranges::any_of(
            page,
            [format](const std::string &line) {
                return !support::match(line, format).empty();
            }))
            << "no line of the page is in the format " << format;
}

// Where a user sends the output, and how the caller leaves the run.
struct Start {
    const char *name;
    support::Options options;
    // unshare(1)'s options for the namespaces it starts in, if any
    std::vector<std::string> namespaces;
    // It is exec'd by a process with an ended child of its own, which
    // comes to us once forktally ends.
    bool inherits_an_ended_child = false;

    bool first_of_a_pid_namespace() const
    {
        return std::ranges::find(namespaces, "--pid") != namespaces.end();
    }
};

// What the ended child of such a caller exits with.
constexpr int ended_child_code = 3;

// Where the caller left an ended child, sets its ending apart, once there
// is exactly one.
void set_apart_what_the_caller_left(support::Result &result, const Start &place)
{
    if (!place.inherits_an_ended_child)
        return;
    const auto callers = std::ranges::find_if(
        result.endings.begin() + (result.endings.empty() ? 0 : 1),
        result.endings.end(), [](const support::Ending &ending) {
            return ending.code == ended_child_code;
        });
    if (callers == result.endings.end())
        ADD_FAILURE() << "the caller's ended child never came to us: "
                      << support::describe(result);
    else
        result.endings.erase(callers);
}

// A caller that execs forktally with an ended child of its own, as `exec`
// in a shell that has started a job in the background does.
const Start execd_with_an_ended_child{
    "ExecdByAProcessWithAnEndedChild",
    {.command_prefix = {ENDED_CHILD, std::to_string(ended_child_code)}},
    {},
    true};

// A caller whose hard limit on core files is finite, in a user namespace
// of its own, where even its root cannot raise it again: as in a
// container, or for a user after `ulimit -Hc`.
const Start under_a_hard_core_limit_it_cannot_raise{
    "InAUserNamespaceUnderAHardCoreLimit",
    {.core_hard_limit = 64UL << 20U},
    {"--user", "--map-root-user"}};

using ForkTallySucceedingInto = testing::TestWithParam<Start>;

// A file is read the moment the run is collected, as `forktally > out &&
// sort out` reads it; with both processes on one CPU the child runs last.
TEST_P(ForkTallySucceedingInto,
       EveryRunPrintsEveryLineWholeWithTheValuesItsWritersAdded)
{
    constexpr int runs = 50;
    for (int run = 0; run < runs; ++run)
        expect_normal_run(support::run(forktally(), GetParam().options));
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, ForkTallySucceedingInto,
    testing::Values(Start{"APipe", {.output = Output::pipe}},
                    Start{"AFile", {.output = Output::file}},
                    Start{"ATerminal", {.output = Output::terminal}},
                    Start{"AFileWithBothProcessesOnOneCpu",
                          {.output = Output::file, .one_cpu = true}},
                    Start{"AFileFromACallerThatIgnoresSigchld",
                          {.output = Output::file,
                           .ignored_signals = {SIGCHLD},
                           .one_cpu = true}}),
    testing::PrintToStringParamName());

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
    support::Process process = support::start(forktally(), options);
    Pair pair;
    ASSERT_NO_FATAL_FAILURE(hold_both(process, pair));
    ASSERT_NO_FATAL_FAILURE(run_the_parent_first(process, pair));
    support::Result result = support::finish(process);
    set_apart_what_the_caller_left(result, GetParam());
    expect_normal_run(result, {pair.parent, pair.child});
}

INSTANTIATE_TEST_SUITE_P(
    Callers, ForkTallySucceedingWhenStarted,
    testing::Values(
        Start{"ByItsCaller", {}},
        Start{"AsTheFirstProcessOfAPidNamespace", {}, {"--pid", "--fork"}},
        Start{"AsTheLeaderOfItsTerminalsSession", {.session_leader = true}},
        Start{"ByACallerThatIgnoresSigchld", {.ignored_signals = {SIGCHLD}}},
        execd_with_an_ended_child),
    testing::PrintToStringParamName());

// How the child of a run ends, while its parent prints all its lines.
struct ChildEnd {
    const char *name;
    // Sent to the child while it is held at its first line; none: every
    // write of the child fails instead, and it exits 1.
    int signal;
};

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

// The caller sees the child's failure as status 1, and the signal that
// killed it as its own end; the first process of a PID namespace outlives
// a signal it sends itself, and exits with 128 plus its number. The child's
// core file, where it leaves one, is the only one.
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
    if (end.signal == 0) {
        options.failing_calls = {"write(1,*,<32)"};
        options.error = EIO;
        support::Process process = support::start(forktally(), options);
        Pair pair;
        hold_the_parent_of_an_ended_child(process, pair);
        pids = {pair.parent, pair.child};
        return support::finish(process);
    }
    support::Process process = support::start(forktally(), options);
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
    if (end.signal != 0 && !place.first_of_a_pid_namespace()) {
        code = -1;
        signal = end.signal;
    } else if (end.signal != 0) {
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

// A signal that dumps core leaves the child's core file alone; no other
// end leaves one.
void expect_the_childs_core_alone(const std::string &folder,
                                  const ChildEnd &end)
{
    const auto cores = static_cast<size_t>(
        std::distance(std::filesystem::directory_iterator(folder),
                      std::filesystem::directory_iterator()));
    EXPECT_EQ(cores, end.signal == SIGQUIT ? 1U : 0U)
        << "not the child's core file alone";
}

// The parent prints all its lines whatever its child's end, and the
// child's core file, where it leaves one, is the only one.
TEST_P(ForkTallyWhoseChild, EndsThisWayTheCallerSeesWhatThePageSays)
{
    const auto &[end, place] = GetParam();
    const bool emulated = support::under_test().emulated;
    if (emulated && place.first_of_a_pid_namespace() && end.signal != 0 &&
        end.signal != SIGKILL)
        GTEST_SKIP() << "qemu-user, where the kernel drops the signal it "
                        "raises as the first process of a PID namespace, "
                        "waits for ever";
    support::Options options = place.options;
    if (const auto why = start_in_namespaces(place.namespaces, options))
        GTEST_SKIP() << *why;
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
    EXPECT_EQ(said, end.signal != 0 ? "" : "write: Input/output error\n");
    expect_the_end_seen(result, end, place);
    expect_no_segment_left(result, pids);
    // The rest of the row is checked; what cannot be is said.
    if (const auto why = why_cores_cannot_be_counted()) {
        if (end.signal == SIGQUIT)
            GTEST_SKIP() << "the core files are not counted: " << *why;
    } else {
        expect_the_childs_core_alone(folder.path, end);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Ends, ForkTallyWhoseChild,
    testing::Combine(testing::Values(ChildEnd{"IsKilledBySigterm", SIGTERM},
                                     ChildEnd{"IsKilledBySigkill", SIGKILL},
                                     ChildEnd{"DumpsCoreOnSigquit", SIGQUIT},
                                     ChildEnd{"ExitsOneAfterItsWritesFail", 0}),
                     testing::Values(Start{"ByItsCaller", {}},
                                     Start{"AsTheFirstProcessOfAPidNamespace",
                                           {},
                                           {"--pid", "--fork"}},
                                     under_a_hard_core_limit_it_cannot_raise,
                                     Start{"ByACallerThatIgnoresSigchld",
                                           {.ignored_signals = {SIGCHLD}}},
                                     execd_with_an_ended_child)),
    testing::PrintToStringParamName());

// One flush of a process's standard output stream, as strace shows it.
struct Flush {
    std::string shown; // escaped, newlines as \n
    size_t size = 0;
    bool by_started = false; // by the process the run started, not its child
};

// Runs forktally under strace and reads each process's flushes; the started
// process's trace is the one with the exec. A short write, which a terminal
// can give when a signal reaches the traced writer, is followed by the
// write of the rest: the two are one flush. The flushes must account for
// every byte of the output, or the traces are no evidence.
std::vector<Flush> traced_flushes(const support::Options &options)
{
    const support::TracedRun traced =
        support::run_traced(forktally(), options, "write");
    expect_normal_run(traced.result, traced.pids());
    std::vector<Flush> flushes;
    size_t traced_bytes = 0;
    for (const support::TracedProcess &process : traced.processes) {
        size_t owed = 0; // bytes of the last flush still to be written
        for (const support::Write &write : support::writes_to(1, process)) {
            if (owed == 0)
                flushes.push_back({write.shown, write.asked, process.started});
            else
                EXPECT_EQ(write.asked, owed) << "not the rest of a short write";
            owed = write.asked - write.written;
            traced_bytes += write.written;
        }
    }
    // A sanitizer's runtime may start tasks of its own, which strace
    // traces too.
    EXPECT_GE(traced.processes.size(), 2U)
        << "strace left no trace of one of the processes";
    EXPECT_EQ(traced_bytes, traced.result.out.value_or("").size())
        << "the traced writes do not account for the output";
    return flushes;
}

// The lines a flush holds: strace shows each newline as \n.
size_t lines_in(const Flush &flush)
{
    size_t lines = 0;
    for (size_t at = flush.shown.find("\\n"); at != std::string::npos;
         at = flush.shown.find("\\n", at + 1))
        ++lines;
    return lines;
}

// The buffering is the program's own, whatever the environment asks of the
// C library: stdbuf preloads its library, which reads _STDBUF_O.
struct Buffering {
    const char *name;
    Output output;
    std::string asked; // of stdbuf -o, if anything
};

// Each flush ends in a newline, and a pipe takes it whole. Returns the most
// lines a flush holds.
size_t expect_whole_flushes(const std::vector<Flush> &flushes)
{
    size_t most_lines = 0;
    for (const Flush &flush : flushes) {
        EXPECT_TRUE(flush.shown.ends_with("\\n"))
            << "a flush ends inside a line: " << flush.shown;
        EXPECT_LE(flush.size, size_t{PIPE_BUF});
        most_lines = std::max(most_lines, lines_in(flush));
    }
    return most_lines;
}

// On a terminal each line is a flush of its own; elsewhere they go in a few
// blocks.
void expect_whole_lines(const std::vector<Flush> &flushes, Output output)
{
    const size_t most_lines = expect_whole_flushes(flushes);
    if (output == Output::terminal) {
        EXPECT_EQ(flushes.size(), 2 * size_t{lines_each})
            << "a terminal gets line after line";
        EXPECT_EQ(most_lines, 1U);
    } else {
        EXPECT_LE(flushes.size(), 4U);
    }
}

using ForkTallyFlushes = testing::TestWithParam<Buffering>;

TEST_P(ForkTallyFlushes, EachFlushHoldsWholeLines)
{
    support::Options options{.output = GetParam().output};
    if (!GetParam().asked.empty()) {
        if (support::under_test().stdbuf.empty())
            GTEST_SKIP() << "no libstdbuf of " << support::under_test().name;
        options.preload = support::under_test().stdbuf;
        options.environment = {"_STDBUF_O=" + GetParam().asked};
    }
    expect_whole_lines(traced_flushes(options), GetParam().output);
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, ForkTallyFlushes,
    testing::Values(Buffering{"APipe", Output::pipe, ""},
                    Buffering{"AFile", Output::file, ""},
                    Buffering{"ATerminal", Output::terminal, ""},
                    Buffering{"APipeUnderStdbufWithBlocksOf1024", Output::pipe,
                              "1024"},
                    Buffering{"APipeUnderStdbufWithLines", Output::pipe, "L"}),
    testing::PrintToStringParamName());

// The process the caller started is the parent, which adds 1 and prints
// the father's lines; the one it forks adds 8 and prints the child's.
TEST(ForkTally, TheStartedProcessPrintsTheFathersLinesAndItsChildTheChilds)
{
    const std::vector<Flush> flushes = traced_flushes({});
    size_t father = 0;
    size_t child = 0;
    for (const Flush &flush : flushes) {
        const std::string &own = flush.by_started ? "father: " : "child: ";
        const std::string &other = flush.by_started ? "child: " : "father: ";
        EXPECT_TRUE(flush.shown.starts_with(own) &&
                    flush.shown.find("\\n" + other) == std::string::npos)
            << (flush.by_started ? "the started process" : "its child")
            << " flushed " << flush.shown;
        ++(flush.by_started ? father : child);
    }
    EXPECT_GT(father, 0U);
    EXPECT_GT(child, 0U);
}

// gdb forces a schedule: each process in turn makes that many additions
// and is stopped right after the last; then the child runs to its end and
// writes its block, and the father runs to its own. The father's lines
// before the schedule's last value then make a block of a size the
// schedule chooses, which goes out whole after the child's: no line is
// cut.
struct Schedule {
    const char *name;
    const char *turns;
    size_t father_bytes; // of the father's lines before the last value
};

using ForkTallyUnderASchedule = testing::TestWithParam<Schedule>;

TEST_P(ForkTallyUnderASchedule, PrintsEveryLineWhole)
{
    constexpr int counter_after_the_schedule = 111;
    if (support::under_test().emulated)
        GTEST_SKIP() << "an emulator runs the programs of "
                     << support::under_test().name;
    const support::Result result = support::run(
        forktally(),
        {.command_prefix = {GDB, "-q", "-batch", "-nx", "-x", SCHEDULE,
                            "--args"},
         .environment = {std::string("SCHEDULE=") + GetParam().turns}});
    const support::Groups followed = support::search(
        result.err, "(^|\\n)schedule followed: parent ([0-9]+), counter " +
                        std::to_string(counter_after_the_schedule) + "\\n");
    ASSERT_FALSE(followed.empty())
        << "gdb did not follow the schedule: " << support::describe(result);
    Tally tally;
    ASSERT_TRUE(read_tally(result.out, tally)) << support::describe(result);
    size_t block = 0;
    for (const int value : tally.parent)
        if (value < counter_after_the_schedule)
            block += father_line(value).size();
    EXPECT_EQ(block, GetParam().father_bytes)
        << "not the block the schedule makes";
    EXPECT_TRUE(is_whole_tally(result.out)) << support::describe(result);
    expect_no_segment_left(result, {std::stoi(followed[2])});
}

// The child adds twice (8, 16); the father 58 times (17 to 74) or 57 (17
// to 73); the child 4 times; the father up to 111.
INSTANTIATE_TEST_SUITE_P(
    Schedules, ForkTallyUnderASchedule,
    testing::Values(Schedule{"ThatFillsTheFathersBlockExactly",
                             "child 2 father 58 child 4 father 5", PIPE_BUF},
                    Schedule{"ThatOverfillsTheFathersBlockByOneByte",
                             "child 2 father 57 child 4 father 6",
                             PIPE_BUF + 1}),
    testing::PrintToStringParamName());

// The CPUs this process may run on, which its affinity and any cpuset of
// its cgroup bound.
size_t usable_cpus()
{
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    if (sched_getaffinity(0, sizeof cpus, &cpus) == -1)
        return 1;
    return static_cast<size_t>(std::max(CPU_COUNT(&cpus), 1));
}

// How many runs may be held at once: each holds three descriptors of ours
// (its output, its standard error and a pidfd), and starting one takes a
// few more for a moment.
size_t runs_the_descriptors_allow()
{
    constexpr size_t held = 3;
    constexpr size_t reserve = 16; // for starting one, and for the test
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == -1)
        return 1;
    const auto open = static_cast<size_t>(
        std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                      std::filesystem::directory_iterator()));
    const size_t free = limit.rlim_cur - std::min<size_t>(limit.rlim_cur, open);
    return std::max<size_t>(1, (free - std::min(free, reserve)) / held);
}

TEST(ForkTally, ManyRunsAtOnceOnAllCoresAreEachWhole)
{
    constexpr size_t runs_per_cpu = 4;
    constexpr size_t most_runs = 64; // two processes each, an emulator too
    const size_t cpus = usable_cpus();
    const size_t allowed = runs_the_descriptors_allow();
    const size_t runs = std::min({runs_per_cpu * cpus, most_runs, allowed});
    std::cout << runs << " runs at once: " << runs_per_cpu << " for each of "
              << cpus << " CPUs, at most " << most_runs << ", and " << allowed
              << " that the limit on open files allows\n";
    const Output outputs[] = {Output::pipe, Output::file, Output::terminal};
    std::vector<support::Process> running;
    running.reserve(runs);
    for (size_t i = 0; i < runs; ++i)
        running.push_back(
            support::start(forktally(), {.output = outputs[i % 3]}));
    for (support::Process &process : running)
        expect_normal_run(support::finish(process));
}

TEST(ForkTally, ArgumentsMakeNoDifference)
{
    expect_normal_run(support::run(
        forktally(), {.arguments = {"-h", "--version", "100", ""}}));
}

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

// The update is the atomic read-modify-write that the architecture's line
// of the list names, which the other process cannot cut into: inlined where
// the build optimises, in a function of its own where not. The compiler may
// copy the loop, so the form may stand more than once, but every copy is
// whole: in each function that holds any of its instructions, each stands
// as often as the others.
TEST(ForkTally, UpdatesTheCounterOnlyByAnAtomicReadModifyWrite)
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
    for (const auto &[function, counts] : by_function) {
        const long copies = counts.begin()->second;
        for (const auto &[pattern, count] : counts)
            EXPECT_EQ(count, copies)
                << function << " holds " << count << " of " << pattern
                << " but " << copies << " of " << counts.begin()->first;
    }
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
    const support::Result result = support::run(
        forktally(), {.command_prefix = {GDB, "-q", "-batch", "-nx", "-x",
                                         COUNTER_ACCESSES, "--args"}});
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
    support::Process process =
        support::start(forktally(), {.output = Output::stopped_terminal});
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
        support::Process process =
            support::start(forktally(), {.output = Output::stopped_terminal});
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
// can be blocked waits: gdb holds forktally there, at its call of shmat,
// while the signal is sent from outside, then lets it go on. The signal
// ends it once the mark is made, as it would have ended it there, before
// any line, and no segment is left.
struct Interruption {
    const char *name;   // of the case
    const char *signal; // as kill(1) names it
    int number;
};

using ForkTallySentBeforeItsMark = testing::TestWithParam<Interruption>;

TEST_P(ForkTallySentBeforeItsMark, EndsByThatSignalAndLeavesNoSegment)
{
    if (support::under_test().emulated)
        GTEST_SKIP() << "an emulator runs the programs of "
                     << support::under_test().name;
    // A core file of SIGQUIT's goes there, not into the tests' folder.
    const support::TemporaryFolder folder("signalled");
    const support::Result result = support::run(
        forktally(),
        {.command_prefix = {GDB, "-q", "-batch", "-nx", "-x",
                            SIGNAL_BEFORE_MARK, "--args"},
         .environment = {std::string("SIGNAL=") + GetParam().signal},
         .directory = folder.path});
    const support::Groups held =
        support::search(result.err, "(^|\\n)held: ([0-9]+)\\n");
    ASSERT_FALSE(held.empty()) << "gdb did not hold forktally before its mark: "
                               << support::describe(result);
    EXPECT_FALSE(support::search(result.err,
                                 "(^|\\n)ended by signal " +
                                     std::to_string(GetParam().number) + "\\n")
                     .empty())
        << "forktally did not end by " << GetParam().signal << ": "
        << support::describe(result);
    EXPECT_TRUE(support::search(result.out.value_or(""), child_line).empty() &&
                support::search(result.out.value_or(""), parent_line).empty())
        << support::describe(result);
    expect_no_segment_left(result, {std::stoi(held[2])});
}

INSTANTIATE_TEST_SUITE_P(
    Signals, ForkTallySentBeforeItsMark,
    testing::Values(Interruption{"Sigint", "SIGINT", SIGINT},
                    Interruption{"Sigterm", "SIGTERM", SIGTERM},
                    Interruption{"Sighup", "SIGHUP", SIGHUP},
                    Interruption{"Sigquit", "SIGQUIT", SIGQUIT}),
    testing::PrintToStringParamName());

// Into a full pipe, the child's lines are one block, written after it has
// counted; the parent's first block fills up while it still counts.
TEST(ForkTally, EachProcessDetachesTheSegmentBeforeItsLastBlockGoesOut)
{
    support::Process process =
        support::start(forktally(), {.output = Output::full_pipe});
    ASSERT_TRUE(support::held_on_output(process, 2))
        << "the two processes never both waited on the full pipe";
    const std::vector<support::Segment> segments =
        support::segments_of(process);
    ASSERT_EQ(segments.size(), 1U);
    EXPECT_EQ(segments[0].attachments, 1U)
        << "the child still holds the segment while it writes its last block";
    expect_normal_run(support::finish(process));
}

struct CallFailure {
    const char *name; // of the case
    std::vector<std::string> calls;
    int error;
    std::string tag;
    // The removal mark failed: the segment outlives the run, unattached.
    bool leaves_the_segment = false;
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
    const support::Result result = support::run(
        forktally(), {.failing_calls = failure.calls, .error = failure.error});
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
        CallFailure{"ShmgetRunsOutOfSegments", {"shmget"}, ENOSPC, "shmget: "},
        CallFailure{"ShmgetLacksMemory", {"shmget"}, ENOMEM, "shmget: "},
        CallFailure{"ShmatIsRefused", {"shmat"}, EACCES, "shmat:"},
        CallFailure{"ShmatLacksMemory", {"shmat"}, ENOMEM, "shmat:"},
        // The removal mark alone: IPC_RMID is 0, and 256 with the IPC_64
        // that 32-bit x86 adds. qemu-user makes a shmctl of its own to
        // learn a segment's size as it attaches it.
        CallFailure{"ShmctlIsRefused",
                    {"shmctl(*,0)", "shmctl(*,256)"},
                    EPERM,
                    "shmctl",
                    true},
        CallFailure{"ForkHitsTheProcessLimit", {"fork"}, EAGAIN, "fork"},
        CallFailure{"ForkLacksMemory", {"fork"}, ENOMEM, "fork"}),
    testing::PrintToStringParamName());

// Should the parent's wait fail, the child's status is unknown: the parent
// reports it and exits 1, and the child, which printed its lines, comes to
// us. The leak checker of a sanitized build waits for a task of its own at
// each process's end, which the failing call would fail too.
TEST(ForkTally, WhenItsWaitFailsItReportsItAndEndsWithStatusOne)
{
    if (support::built_with_sanitizers())
        GTEST_SKIP() << "the leak checker's own wait would fail";
    const support::Result result = support::run(
        forktally(), {.failing_calls = {"wait4"}, .error = ECHILD});
    EXPECT_EQ(result.err, "waitpid: No child processes\n");
    EXPECT_TRUE(is_whole_tally(result.out)) << support::describe(result);
    ASSERT_EQ(result.endings.size(), 2U) << support::describe(result);
    EXPECT_EQ(result.endings[0].code, 1);
    EXPECT_EQ(result.endings[1].code, 0);
    expect_no_segment_left(result);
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
    std::string why;
    const std::optional<support::IpcNamespace> fresh =
        GetParam().fresh ? support::IpcNamespace::make(why) : std::nullopt;
    if (GetParam().fresh && !fresh)
        GTEST_SKIP() << why;
    if (fresh)
        options.ipc_namespace_of = fresh->pid();
    const support::TracedRun traced =
        support::run_traced(forktally(), options, "shmget");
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
    testing::Values(Namespace{"ItsCallersIpcNamespace", false, ""},
                    Namespace{"AFreshIpcNamespace", true, "0"}),
    testing::PrintToStringParamName());

// On a terminal each line is a write of its own, and only the child's are
// shorter than 32 bytes: the writes of one process alone fail. It reports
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
    const support::Result result =
        support::run(forktally(), {.output = Output::terminal,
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

INSTANTIATE_TEST_SUITE_P(
    Writers, ForkTallyWhenTheWritesFailOf,
    testing::Values(OneWriter{"TheChild", "write(1,*,<32)", true},
                    OneWriter{"TheParent", "write(1,*,>32)", false}),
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

// A process whose write fails writes nothing more, so that no line follows
// the lost ones; a failure that only close reports is reported too. The
// parent ends after its child, with status 1.
TEST_P(ForkTallyFailingToWriteOnto,
       EachProcessReportsItsFailedWritesAndEndsWithStatusOne)
{
    const WriteFailure &failure = GetParam();
    const support::TracedRun traced =
        failure.first_write_fails
            ? support::run_traced(forktally(), failure.options, "write",
                                  {"-e", "inject=write:error=EIO:when=1"})
            : support::TracedRun{support::run(forktally(), failure.options)};
    const support::Result &result = traced.result;
    EXPECT_EQ(result.err, failure.report + failure.report);
    if (failure.printed == Printed::every_line) {
        EXPECT_TRUE(is_whole_tally(result.out)) << support::describe(result);
    }
    if (failure.printed == Printed::nothing) {
        EXPECT_EQ(result.out, "") << "lines after a failed write";
    }
    // Under strace, strace ends with the status of the parent it collects.
    expect_status_one(result, traced.pids());
}

INSTANTIATE_TEST_SUITE_P(
    WriteFailures, ForkTallyFailingToWriteOnto,
    testing::Values(WriteFailure{"AFullDevice",
                                 {.output = Output::full_device},
                                 "write: No space left on device\n",
                                 Printed::unread},
                    WriteFailure{"AClosedDescriptor",
                                 {.output = Output::closed},
                                 "write: Bad file descriptor\n",
                                 Printed::unread},
                    WriteFailure{"AHungUpTerminal",
                                 {.output = Output::hung_up_terminal},
                                 "write: Input/output error\n",
                                 Printed::unread},
                    WriteFailure{"APipeWithNoReaderWhileSigpipeIsIgnored",
                                 {.output = Output::broken_pipe,
                                  .ignored_signals = {SIGPIPE}},
                                 "write: Broken pipe\n",
                                 Printed::unread},
                    WriteFailure{"APipeThatFailsEachProcessesFirstWrite",
                                 {},
                                 "write: Input/output error\n",
                                 Printed::nothing,
                                 true},
                    WriteFailure{"ATerminalThatFailsEachProcessesFirstWrite",
                                 {.output = Output::terminal},
                                 "write: Input/output error\n",
                                 Printed::nothing,
                                 true},
                    WriteFailure{"APipeWhoseCloseFails",
                                 {.failing_calls = {"close(1)"}, .error = EIO},
                                 "write: Input/output error\n",
                                 Printed::every_line}),
    testing::PrintToStringParamName());

// Each dies at its first write, before the parent can wait, and the child
// comes to us.
TEST(ForkTally, OnAPipeWithNoReaderBothProcessesDieOfSigpipe)
{
    const support::Result result =
        support::run(forktally(), {.output = Output::broken_pipe});
    EXPECT_EQ(result.err, "");
    ASSERT_EQ(result.endings.size(), 2U) << support::describe(result);
    for (const support::Ending &ending : result.endings)
        EXPECT_EQ(ending.signal, SIGPIPE);
    expect_no_segment_left(result);
}

} // namespace
