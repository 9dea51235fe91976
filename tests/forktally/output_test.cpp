// forktally's output: its lines, where they go, and how they are flushed.
#include "forktally_tests.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits.h>
#include <map>
#include <sched.h>
#include <sys/resource.h>

namespace forktally_tests {
namespace {

using support::PrintTo;

// The page shows each process's line as the program prints it.
TEST(ForkTallyPage, ShowsTheLinesOfBothProcessesInTheirFormats)
{
    if (!support::pages_can_be_rendered())
        GTEST_SKIP() << "no mandoc to render the page";
    const std::vector<std::string> page = support::rendered_page("forktally");
    for (const std::string &format : {child_line, parent_line})
        EXPECT_TRUE(std::ranges::any_of(
            page,
            [&format](const std::string &line) {
                return !support::match(line, format).empty();
            }))
            << "no line of the page is in the format " << format;
}

using ForkTallySucceedingInto = testing::TestWithParam<Start>;

// A file is read the moment the run is collected, as `forktally > out &&
// sort out` reads it; with both processes on one CPU the child runs last.
TEST_P(ForkTallySucceedingInto,
       EveryRunPrintsEveryLineWholeWithTheValuesItsWritersAdded)
{
    constexpr int runs = 50;
    for (int attempt = 0; attempt < runs; ++attempt)
        expect_normal_run(run(GetParam().options));
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, ForkTallySucceedingInto,
    testing::Values(Start{.name = "APipe", .options = {.output = Output::pipe}},
                    Start{.name = "AFile", .options = {.output = Output::file}},
                    Start{.name = "ATerminal",
                          .options = {.output = Output::terminal}},
                    Start{.name = "AFileWithBothProcessesOnOneCpu",
                          .options = {.output = Output::file, .one_cpu = true}},
                    Start{.name = "AFileFromACallerThatIgnoresSigchld",
                          .options = {.output = Output::file,
                                      .ignored_signals = {SIGCHLD},
                                      .one_cpu = true}}),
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
    const support::TracedRun traced = run_traced(options, "write");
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
    std::optional<support::Options> options =
        support::Options{.output = GetParam().output};
    if (!GetParam().asked.empty())
        options = support::under_stdbuf(GetParam().asked, *options);
    if (!options)
        GTEST_SKIP() << "no libstdbuf of " << support::under_test().name;
    expect_whole_lines(traced_flushes(*options), GetParam().output);
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, ForkTallyFlushes,
    testing::Values(
        Buffering{.name = "APipe", .output = Output::pipe, .asked = ""},
        Buffering{.name = "AFile", .output = Output::file, .asked = ""},
        Buffering{.name = "ATerminal", .output = Output::terminal, .asked = ""},
        Buffering{.name = "APipeUnderStdbufWithBlocksOf1024",
                  .output = Output::pipe,
                  .asked = "1024"},
        Buffering{.name = "APipeUnderStdbufWithLines",
                  .output = Output::pipe,
                  .asked = "L"}),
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
    size_t father_bytes; // of the father's lines before the last value
};

// The turns that make the father's lines before the last value add up to
// `bytes`, as tests/gdb/schedule.py takes them, and the counter then: the
// child adds twice, the father some times, the child some times, which
// takes the count past values of two digits, and the father some times
// more, so that lines of values of two and of three digits make up the
// size. None where no such schedule makes them.
struct Turns {
    std::string turns;
    int counter = 0;
};

// The father's lines of a schedule that starts as Turns says, and the
// counter after it: the lines before the last addition's.
struct Block {
    size_t bytes = 0;
    int counter = 0;
};

Block block_of(int child_first, int first, int child_then, int then)
{
    Block block{.counter = child_first * child_increment};
    for (int i = 0; i < first; ++i)
        block.bytes += father_line_of(block.counter += parent_increment).size();
    block.counter += child_then * child_increment;
    for (int i = 1; i < then; ++i)
        block.bytes += father_line_of(block.counter += parent_increment).size();
    block.counter += parent_increment;
    return block;
}

std::optional<Turns> schedule_of(size_t bytes)
{
    constexpr int child_first = 2;
    constexpr int most_child_then = 12;
    for (int child_then = 1; child_then <= most_child_then; ++child_then)
        for (int first = 1; first < lines_each; ++first)
            for (int then = 1; first + then <= lines_each; ++then) {
                const Block block =
                    block_of(child_first, first, child_then, then);
                if (block.bytes == bytes)
                    return Turns{"child " + std::to_string(child_first) +
                                     " father " + std::to_string(first) +
                                     " child " + std::to_string(child_then) +
                                     " father " + std::to_string(then),
                                 block.counter};
            }
    return std::nullopt;
}

using ForkTallyUnderASchedule = testing::TestWithParam<Schedule>;

TEST_P(ForkTallyUnderASchedule, PrintsEveryLineWhole)
{
    if (support::under_test().emulated)
        GTEST_SKIP() << "an emulator runs the programs of "
                     << support::under_test().name;
    const std::optional<Turns> schedule = schedule_of(GetParam().father_bytes);
    if (!schedule)
        FAIL() << "no schedule makes the father's block "
               << GetParam().father_bytes << " bytes";
    const support::Result result =
        run({.command_prefix = under_gdb(SCHEDULE),
             .environment = {"SCHEDULE=" + schedule->turns}});
    const support::Groups followed = support::search(
        result.err, "(^|\\n)schedule followed: parent ([0-9]+), counter " +
                        std::to_string(schedule->counter) + "\\n");
    ASSERT_FALSE(followed.empty())
        << "gdb did not follow the schedule " << schedule->turns << ": "
        << support::describe(result);
    Tally tally;
    ASSERT_TRUE(read_tally(result.out, tally)) << support::describe(result);
    size_t block = 0;
    for (const int value : tally.parent)
        if (value < schedule->counter)
            block += father_line_of(value).size();
    EXPECT_EQ(block, GetParam().father_bytes)
        << "not the block the schedule makes";
    EXPECT_TRUE(is_whole_tally(result.out)) << support::describe(result);
    expect_no_segment_left(result, {std::stoi(followed[2])});
}

INSTANTIATE_TEST_SUITE_P(
    Schedules, ForkTallyUnderASchedule,
    testing::Values(Schedule{.name = "ThatFillsTheFathersBlockExactly",
                             .father_bytes = PIPE_BUF},
                    Schedule{.name = "ThatOverfillsTheFathersBlockByOneByte",
                             .father_bytes = PIPE_BUF + 1}),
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
        running.push_back(start({.output = outputs[i % 3]}));
    for (support::Process &process : running)
        expect_normal_run(support::finish(process));
}

TEST(ForkTally, ArgumentsMakeNoDifference)
{
    expect_normal_run(run({.arguments = {"-h", "--version", "100", ""}}));
}

} // namespace
} // namespace forktally_tests
