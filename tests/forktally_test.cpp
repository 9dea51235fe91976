#include "support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits.h>
#include <map>
#include <regex>
#include <sched.h>
#include <sstream>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/shm.h>
#include <unistd.h>
#include <utility>

using support::Output;

namespace {

std::string forktally()
{
    return support::under_test().program("forktally");
}

constexpr int lines_each = 100;
constexpr int child_increment = 8;
constexpr int parent_increment = 1;
constexpr int last_value = lines_each * (child_increment + parent_increment);

// The two processes' lines, each with the value it wrote.
const std::regex child_line(R"(child: I write (0|[1-9][0-9]*)!)");
const std::regex parent_line(
    R"(father: May the force or at least (0|[1-9][0-9]*) % of it be with you, my son!)");

// Each value a run printed, with the increment of the process that wrote
// it, smallest first.
using Written = std::vector<std::pair<int, int>>;

// Checks a whole run's output: every line in one of the two formats, 100 of
// each, each process's values growing, and, sorted, every value the one
// before plus the increment of its writer, up to 900: in this run no update
// was lost. Which line comes last is the scheduler's choice, not always
// 900's. Sets `written`, where given.
testing::AssertionResult is_whole_tally(const std::string &out,
                                        Written *written = nullptr)
{
    if (!out.empty() && out.back() != '\n')
        return testing::AssertionFailure() << "the last line is cut short";
    std::vector<int> child;
    std::vector<int> parent;
    std::istringstream lines(out);
    std::string line;
    for (int number = 1; std::getline(lines, line); ++number) {
        std::smatch match;
        if (std::regex_match(line, match, child_line))
            child.push_back(std::stoi(match[1]));
        else if (std::regex_match(line, match, parent_line))
            parent.push_back(std::stoi(match[1]));
        else
            return testing::AssertionFailure()
                   << "line " << number << " is neither format: \"" << line
                   << "\"";
    }
    if (child.size() != lines_each || parent.size() != lines_each)
        return testing::AssertionFailure()
               << child.size() << " child lines and " << parent.size()
               << " parent lines";
    if (!std::is_sorted(child.begin(), child.end(), std::less_equal<>()) ||
        !std::is_sorted(parent.begin(), parent.end(), std::less_equal<>()))
        return testing::AssertionFailure() << "a process's values do not grow";
    Written values;
    for (int value : child)
        values.emplace_back(value, child_increment);
    for (int value : parent)
        values.emplace_back(value, parent_increment);
    std::sort(values.begin(), values.end());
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
    if (written != nullptr)
        *written = values;
    return testing::AssertionSuccess();
}

// A segment left behind is reported, then removed, so that a failing suite
// does not fill the machine with them.
void expect_no_segment_left(const support::Result &result,
                            const std::vector<pid_t> &traced = {})
{
    const std::vector<support::Segment> left =
        support::segments_of(result, traced);
    EXPECT_TRUE(left.empty()) << left.size() << " segments outlived the run";
    support::remove_segments(left);
}

void expect_normal_run(const support::Result &result)
{
    EXPECT_TRUE(is_whole_tally(result.out)) << support::describe(result);
    EXPECT_EQ(result.err, "");
    ASSERT_EQ(result.endings.size(), 2U) << support::describe(result);
    for (const support::Ending &ending : result.endings)
        EXPECT_EQ(ending.code, 0) << support::describe(result);
    EXPECT_FALSE(result.hung);
    expect_no_segment_left(result);
}

// The page shows each process's line as the program prints it.
TEST(ForkTallyPage, ShowsTheLinesOfBothProcessesInTheirFormats)
{
    if (!support::pages_can_be_rendered())
        GTEST_SKIP() << "no mandoc to render the page";
    const std::vector<std::string> page = support::rendered_page("forktally");
    for (const std::regex *format : {&child_line, &parent_line})
        EXPECT_TRUE(std::ranges::any_of(page, [format](
                                                  const std::string &line) {
            return std::regex_match(line, *format);
        })) << "no line of the page is in one of the formats";
}

using ForkTallyInto = testing::TestWithParam<Output>;

TEST_P(ForkTallyInto, EveryRunPrintsEveryLineWholeWithTheValuesItsWritersAdded)
{
    for (int run = 0; run < 50; ++run)
        expect_normal_run(support::run(forktally(), {.output = GetParam()}));
}

// The processes that strace -ff traced into the folder, each into a file
// named for its pid.
std::vector<pid_t> traced_pids(const std::string &folder)
{
    std::vector<pid_t> pids;
    for (const auto &file : std::filesystem::directory_iterator(folder))
        pids.push_back(std::stoi(file.path().extension().string().substr(1)));
    return pids;
}

// One flush of a process's standard output stream, as strace shows it.
struct Flush {
    std::string shown; // escaped, newlines as \n
    size_t size = 0;
    bool by_started = false; // by the process the run started, not its child
};

// Runs forktally under strace, each process's trace in a file of its own,
// apart from anything the program says on standard error; the started
// process's is the one with the exec. A short write, which a terminal can
// give when a signal reaches the traced writer, is followed by the write of
// the rest: the two are one flush. The flushes must account for every byte
// of the output, or the traces are no evidence.
std::vector<Flush> traced_flushes(support::Options options)
{
    const support::TemporaryFolder folder("forktally-trace");
    options.tracer = {STRACE,
                      "-ff",
                      "-qq",
                      "-o",
                      folder.path + "/write",
                      "-e",
                      "trace=write,execve",
                      "-e",
                      "signal=none",
                      "-s",
                      "8192"};
    const support::Result traced = support::run(forktally(), options);
    EXPECT_TRUE(is_whole_tally(traced.out)) << support::describe(traced);
    expect_no_segment_left(traced, traced_pids(folder.path));
    static const std::regex write_call(
        R"rx(^write\(1, "(.*)", ([0-9]+)\) += ([0-9]+)$)rx");
    std::vector<Flush> flushes;
    size_t traces = 0;
    size_t started = 0;
    size_t traced_bytes = 0;
    for (const auto &file : std::filesystem::directory_iterator(folder.path)) {
        std::ifstream trace(file.path());
        if (!trace)
            throw std::runtime_error("cannot read " + file.path().string());
        ++traces;
        bool by_started = false;
        size_t owed = 0; // bytes of the last flush still to be written
        for (std::string line; std::getline(trace, line);) {
            if (line.starts_with("execve(") && !by_started) {
                by_started = true;
                ++started;
            }
            std::smatch match;
            if (!std::regex_match(line, match, write_call))
                continue;
            const size_t asked = std::stoul(match[2]);
            const size_t written = std::stoul(match[3]);
            if (owed == 0)
                flushes.push_back({match[1], asked, by_started});
            else
                EXPECT_EQ(asked, owed) << "not the rest of a short write";
            owed = asked - written;
            traced_bytes += written;
        }
    }
    // A sanitizer's runtime may start tasks of its own, which strace
    // traces too.
    EXPECT_GE(traces, 2U) << "strace left no trace of one of the processes";
    EXPECT_EQ(started, 1U) << "not one trace holds the exec";
    EXPECT_EQ(traced_bytes, traced.out.size())
        << "the traced writes do not account for the output";
    return flushes;
}

// The buffering is the program's own, whatever the environment asks of the
// C library: stdbuf preloads its library, which reads _STDBUF_O.
struct Buffering {
    const char *name;
    Output output;
    std::string asked; // of stdbuf -o, if anything
};

void PrintTo(const Buffering &buffering, std::ostream *out)
{
    *out << buffering.name;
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
    const std::vector<Flush> flushes = traced_flushes(options);
    size_t most_lines = 0;
    for (const Flush &flush : flushes) {
        EXPECT_TRUE(flush.shown.ends_with("\\n"))
            << "a flush ends inside a line: " << flush.shown;
        EXPECT_LE(flush.size, size_t{PIPE_BUF});
        size_t lines = 0;
        for (size_t at = flush.shown.find("\\n"); at != std::string::npos;
             at = flush.shown.find("\\n", at + 1))
            ++lines;
        most_lines = std::max(most_lines, lines);
    }
    if (GetParam().output == Output::terminal) {
        EXPECT_EQ(flushes.size(), size_t{2 * lines_each})
            << "a terminal gets line after line";
        EXPECT_EQ(most_lines, 1U);
    } else {
        EXPECT_LE(flushes.size(), 4U);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, ForkTallyFlushes,
    testing::Values(Buffering{"APipe", Output::pipe, ""},
                    Buffering{"AFile", Output::file, ""},
                    Buffering{"ATerminal", Output::terminal, ""},
                    Buffering{"APipeUnderStdbufWithBlocksOf1024", Output::pipe,
                              "1024"},
                    Buffering{"APipeUnderStdbufWithLines", Output::pipe, "L"}),
    [](const auto &info) { return std::string(info.param.name); });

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

INSTANTIATE_TEST_SUITE_P(Outputs, ForkTallyInto,
                         testing::Values(Output::pipe, Output::file,
                                         Output::terminal),
                         [](const auto &info) {
                             return support::name_of(info.param);
                         });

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

// How many runs may be held at once: each holds two descriptors of ours,
// and starting one takes a few more for a moment.
size_t runs_the_descriptors_allow()
{
    constexpr size_t held = 2;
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
    const size_t runs = std::min({runs_per_cpu * usable_cpus(), most_runs,
                                  runs_the_descriptors_allow()});
    const Output outputs[] = {Output::pipe, Output::file, Output::terminal};
    std::vector<support::Process> running;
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
    const std::regex matching(pattern);
    std::map<std::string, long> counts;
    for (const std::string &instruction : code)
        if (std::regex_search(instruction, matching))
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
    if (support::under_test().emulated())
        GTEST_SKIP() << "an emulator runs the programs of "
                     << support::under_test().name;
    const support::Result result =
        support::run(forktally(), {.tracer = {GDB, "-q", "-batch", "-nx", "-x",
                                              COUNTER_ACCESSES, "--args"}});
    static const std::regex accesses(
        "(^|\\n)parent ([0-9]+): accesses: ([0-9]+)\\n");
    std::smatch match;
    ASSERT_TRUE(std::regex_search(result.err, match, accesses))
        << "gdb counted nothing: " << support::describe(result);
    EXPECT_EQ(std::stoi(match[3]), lines_each);
    expect_no_segment_left(result, {std::stoi(match[2])});
}

// Each process blocks on its first line of a stopped terminal. By then each
// has made its first addition, and the segment both share is marked for
// removal already: the mark follows the attach, before anything is written.
// Once started again, the two count side by side.
TEST(ForkTally, HeldAtTheirFirstLinesBothShareOneSegmentMarkedForRemoval)
{
    support::Process process =
        support::start(forktally(), {.output = Output::stopped_terminal});
    ASSERT_TRUE(support::all_wait_on_output(process, 2))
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
    Written written;
    ASSERT_TRUE(is_whole_tally(result.out, &written));
    EXPECT_NE(written[0].second, written[1].second)
        << "one process added twice before the other's first addition";
}

TEST(ForkTally, KilledWhileBothProcessesAreHeldItLeavesNoSegment)
{
    std::vector<support::Segment> segments;
    {
        support::Process process =
            support::start(forktally(), {.output = Output::stopped_terminal});
        ASSERT_TRUE(support::all_wait_on_output(process, 2));
        segments = support::segments_of(process);
        ASSERT_EQ(segments.size(), 1U);
    } // killed, and collected
    const std::vector<int> ids = support::segment_ids();
    const bool left = std::ranges::find(ids, segments[0].id) != ids.end();
    EXPECT_FALSE(left) << "segment " << segments[0].id << " outlived the run";
    if (left)
        support::remove_segments(segments);
}

// Into a full pipe, the child's lines are one block, written after it has
// counted; the parent's first block fills up while it still counts.
TEST(ForkTally, EachProcessDetachesTheSegmentBeforeItsLastBlockGoesOut)
{
    support::Process process =
        support::start(forktally(), {.output = Output::full_pipe});
    ASSERT_TRUE(support::all_wait_on_output(process, 2))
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
};

void PrintTo(const CallFailure &failure, std::ostream *out)
{
    *out << failure.name;
}

using ForkTallyWhen = testing::TestWithParam<CallFailure>;

TEST_P(ForkTallyWhen, ItReportsTheFailureAloneAndEndsWithStatusOne)
{
    const CallFailure &failure = GetParam();
    const support::Result result = support::run(
        forktally(), {.failing_calls = failure.calls, .error = failure.error});
    EXPECT_EQ(result.err,
              failure.tag + ": " + std::strerror(failure.error) + "\n");
    EXPECT_EQ(result.out, "");
    ASSERT_EQ(result.endings.size(), 1U) << support::describe(result);
    EXPECT_EQ(result.endings[0].code, 1);
    expect_no_segment_left(result);
}

INSTANTIATE_TEST_SUITE_P(
    Failures, ForkTallyWhen,
    testing::Values(
        CallFailure{"ShmgetRunsOutOfSegments", {"shmget"}, ENOSPC, "shmget: "},
        CallFailure{"ShmgetLacksMemory", {"shmget"}, ENOMEM, "shmget: "},
        CallFailure{"ShmatIsRefused", {"shmat"}, EACCES, "shmat:"},
        CallFailure{"ShmatLacksMemory", {"shmat"}, ENOMEM, "shmat:"},
        CallFailure{"ForkHitsTheProcessLimit", {"fork"}, EAGAIN, "fork"},
        CallFailure{"ForkLacksMemory", {"fork"}, ENOMEM, "fork"}),
    [](const auto &info) { return std::string(info.param.name); });

struct WriteFailure {
    const char *name;
    support::Options options;
    std::string report;
    bool all_written;               // every line went out before the failure
    bool first_write_fails = false; // of each process, and no other: strace
};

void PrintTo(const WriteFailure &failure, std::ostream *out)
{
    *out << failure.name;
}

using ForkTallyOnto = testing::TestWithParam<WriteFailure>;

// A process whose write fails writes nothing more, so that no line follows
// the lost ones; a failure that only close reports is reported too.
TEST_P(ForkTallyOnto, EachProcessReportsItsFailedWritesAndEndsWithStatusOne)
{
    support::Options options = GetParam().options;
    const support::TemporaryFolder folder("forktally-trace");
    if (GetParam().first_write_fails)
        options.tracer = {STRACE,
                          "-ff",
                          "-qq",
                          "-o",
                          folder.path + "/trace",
                          "-e",
                          "trace=write",
                          "-e",
                          "inject=write:error=EIO:when=1"};
    const support::Result result = support::run(forktally(), options);
    EXPECT_EQ(result.err, GetParam().report + GetParam().report);
    if (GetParam().all_written)
        EXPECT_TRUE(is_whole_tally(result.out)) << support::describe(result);
    else
        EXPECT_EQ(result.out, "") << "lines after a failed write";
    // Under strace, strace ends with the status of the parent it collects.
    ASSERT_EQ(result.endings.size(), 2U) << support::describe(result);
    for (const support::Ending &ending : result.endings)
        EXPECT_EQ(ending.code, 1) << support::describe(result);
    expect_no_segment_left(result, traced_pids(folder.path));
}

INSTANTIATE_TEST_SUITE_P(
    WriteFailures, ForkTallyOnto,
    testing::Values(WriteFailure{"AFullDevice",
                                 {.output = Output::full_device},
                                 "write: No space left on device\n",
                                 false},
                    WriteFailure{"AClosedDescriptor",
                                 {.output = Output::closed},
                                 "write: Bad file descriptor\n",
                                 false},
                    WriteFailure{"AHungUpTerminal",
                                 {.output = Output::hung_up_terminal},
                                 "write: Input/output error\n",
                                 false},
                    WriteFailure{"APipeThatFailsEachProcesssFirstWrite",
                                 {},
                                 "write: Input/output error\n",
                                 false,
                                 true},
                    WriteFailure{"ATerminalThatFailsEachProcesssFirstWrite",
                                 {.output = Output::terminal},
                                 "write: Input/output error\n",
                                 false,
                                 true},
                    WriteFailure{"APipeWhoseCloseFails",
                                 {.failing_calls = {"close(1)"}, .error = EIO},
                                 "write: Input/output error\n",
                                 true}),
    [](const auto &info) { return std::string(info.param.name); });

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
