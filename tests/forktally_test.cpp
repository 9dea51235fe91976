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
#include <thread>
#include <unistd.h>
#include <utility>

using support::Output;

namespace {

std::string forktally()
{
    return support::tested().program("forktally");
}

constexpr int lines_each = 100;
constexpr int child_increment = 8;
constexpr int parent_increment = 1;
constexpr int last_value = lines_each * (child_increment + parent_increment);

// The two processes' lines, each with the value it wrote.
const std::regex child_line(R"(child: I write (0|[1-9][0-9]*)!)");
const std::regex parent_line(
    R"(father: May the force or at least (0|[1-9][0-9]*) % of it be with you, my son!)");

// Checks a whole run's output: every line in one of the two formats, 100 of
// each, each process's values growing, and, sorted, every value the one
// before plus the increment of its writer, up to 900: no update was lost.
// Which line comes last is the scheduler's choice, not always 900's.
testing::AssertionResult is_whole_tally(const std::string &out)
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
    std::vector<std::pair<int, int>> written; // value, increment of its writer
    for (int value : child)
        written.emplace_back(value, child_increment);
    for (int value : parent)
        written.emplace_back(value, parent_increment);
    std::sort(written.begin(), written.end());
    int previous = 0;
    for (auto [value, increment] : written) {
        if (value != previous + increment)
            return testing::AssertionFailure()
                   << value << " follows " << previous << ", not " << previous
                   << " + " << increment << ": an update was lost";
        previous = value;
    }
    if (previous != last_value)
        return testing::AssertionFailure()
               << "the largest value is " << previous;
    return testing::AssertionSuccess();
}

void expect_no_segment_left(const support::Result &result)
{
    EXPECT_TRUE(support::segments_of(result).empty())
        << "a segment outlived the run";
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

TEST_P(ForkTallyInto, EveryRunPrintsEveryLineWholeAndLosesNoUpdate)
{
    for (int run = 0; run < 50; ++run)
        expect_normal_run(support::run(forktally(), {.output = GetParam()}));
}

// One flush of a process's standard output stream, as strace shows it.
struct Flush {
    std::string shown; // escaped, newlines as \n
    size_t size = 0;
};

// Runs forktally under strace, each process's trace in a file of its own,
// apart from anything the program says on standard error. A short write,
// which a terminal can give when a signal reaches the traced writer, is
// followed by the write of the rest: the two are one flush. The flushes
// must account for every byte of the output, or the traces are no
// evidence.
std::vector<Flush> traced_flushes(Output output)
{
    const support::TemporaryFolder folder("forktally-trace");
    const support::Result traced = support::run(
        forktally(),
        {.output = output,
         .tracer = {STRACE, "-ff", "-qq", "-o", folder.path + "/write", "-e",
                    "trace=write", "-e", "signal=none", "-s", "8192"}});
    EXPECT_TRUE(is_whole_tally(traced.out)) << support::describe(traced);
    static const std::regex write_call(
        R"rx(^write\(1, "(.*)", ([0-9]+)\) += ([0-9]+)$)rx");
    std::vector<Flush> flushes;
    size_t traces = 0;
    size_t traced_bytes = 0;
    for (const auto &file : std::filesystem::directory_iterator(folder.path)) {
        std::ifstream trace(file.path());
        if (!trace)
            throw std::runtime_error("cannot read " + file.path().string());
        ++traces;
        size_t owed = 0; // bytes of the last flush still to be written
        for (std::string line; std::getline(trace, line);) {
            std::smatch match;
            if (!std::regex_match(line, match, write_call))
                continue;
            const size_t asked = std::stoul(match[2]);
            const size_t written = std::stoul(match[3]);
            if (owed == 0)
                flushes.push_back({match[1], asked});
            else
                EXPECT_EQ(asked, owed) << "not the rest of a short write";
            owed = asked - written;
            traced_bytes += written;
        }
    }
    // A sanitizer's runtime may start tasks of its own, which strace
    // traces too.
    EXPECT_GE(traces, 2U) << "strace left no trace of one of the processes";
    EXPECT_EQ(traced_bytes, traced.out.size())
        << "the traced writes do not account for the output";
    return flushes;
}

TEST_P(ForkTallyInto, EachFlushHoldsWholeLines)
{
    const std::vector<Flush> flushes = traced_flushes(GetParam());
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
    if (GetParam() == Output::terminal) {
        EXPECT_EQ(flushes.size(), size_t{2 * lines_each})
            << "a terminal gets line after line";
        EXPECT_EQ(most_lines, 1U);
    } else {
        EXPECT_LE(flushes.size(), 4U);
    }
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
    const std::vector<std::string> &form = support::tested().atomic_update;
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

TEST(ForkTally, WhileHeldOnAFullPipeItsOneSegmentIsPrivateAndMarkedForRemoval)
{
    support::Process process =
        support::start(forktally(), {.output = Output::held_pipe});
    // Blocked on the full pipe, the run cannot end: wait for its removal mark.
    std::vector<support::Segment> segments;
    while ((segments = support::segments_of(process)).empty() ||
           (segments[0].mode & SHM_DEST) == 0) {
        if (std::chrono::steady_clock::now() > process.deadline)
            break;
        std::this_thread::yield();
    }
    ASSERT_EQ(segments.size(), 1U);
    EXPECT_EQ(segments[0].key, IPC_PRIVATE);
    EXPECT_EQ(segments[0].size, 4U);
    EXPECT_EQ(segments[0].mode & 0777, 0600U);
    EXPECT_NE(segments[0].mode & SHM_DEST, 0U);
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
    Output output;
    std::string report;
};

void PrintTo(const WriteFailure &failure, std::ostream *out)
{
    *out << failure.name;
}

using ForkTallyOnto = testing::TestWithParam<WriteFailure>;

TEST_P(ForkTallyOnto, EachProcessReportsItsFailedWritesAndEndsWithStatusOne)
{
    const support::Result result =
        support::run(forktally(), {.output = GetParam().output});
    EXPECT_EQ(result.err, GetParam().report + GetParam().report);
    ASSERT_EQ(result.endings.size(), 2U) << support::describe(result);
    for (const support::Ending &ending : result.endings)
        EXPECT_EQ(ending.code, 1);
    expect_no_segment_left(result);
}

INSTANTIATE_TEST_SUITE_P(
    WriteFailures, ForkTallyOnto,
    testing::Values(WriteFailure{"AFullDevice", Output::full_device,
                                 "write: No space left on device\n"},
                    WriteFailure{"AClosedDescriptor", Output::closed,
                                 "write: Bad file descriptor\n"}),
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
