#include "support.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <gtest/gtest.h>

using support::Output;

namespace {

using support::PrintTo;

std::string oneliner()
{
    return support::under_test().program("oneliner");
}
constexpr std::string_view line = "alabala  portokala  tralalala\n";

using OneLinerSucceedingInto = testing::TestWithParam<Output>;

TEST_P(OneLinerSucceedingInto, PrintsItsThirtyBytesWhateverTheArguments)
{
    for (const std::vector<std::string> &arguments :
         {std::vector<std::string>{},
          std::vector<std::string>{"-n", "--help", "x y"}}) {
        const support::Result result = support::run(
            oneliner(), {.arguments = arguments, .output = GetParam()});
        EXPECT_EQ(result.out, line);
        EXPECT_EQ(result.err, "");
        ASSERT_EQ(result.endings.size(), 1U);
        EXPECT_EQ(result.endings[0].code, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Outputs, OneLinerSucceedingInto,
                         testing::Values(Output::terminal, Output::file,
                                         Output::pipe),
                         testing::PrintToStringParamName());

struct WriteFailure {
    const char *name;
    support::Options options;
    std::string report;
    // What went out before the failure; none where there is nothing to
    // read it back from.
    std::optional<std::string> out;
};

using OneLinerFailingToWriteOnto = testing::TestWithParam<WriteFailure>;

// Into /dev/full puts only fills the buffer, and the write fails at the
// flush; on a terminal puts writes the line itself. A failure that only
// close reports is reported too.
TEST_P(OneLinerFailingToWriteOnto, ReportsTheFailedWriteAndEndsWithStatusOne)
{
    const support::Result result = support::run(oneliner(), GetParam().options);
    EXPECT_EQ(result.err, GetParam().report);
    EXPECT_EQ(result.out, GetParam().out);
    ASSERT_EQ(result.endings.size(), 1U);
    EXPECT_EQ(result.endings[0].code, 1);
}

INSTANTIATE_TEST_SUITE_P(
    WriteFailures, OneLinerFailingToWriteOnto,
    testing::Values(
        WriteFailure{.name = "AFullDevice",
                     .options = {.output = Output::full_device},
                     .report = "write: No space left on device\n",
                     .out = std::nullopt},
        WriteFailure{.name = "AClosedDescriptor",
                     .options = {.output = Output::closed},
                     .report = "write: Bad file descriptor\n",
                     .out = std::nullopt},
        WriteFailure{.name = "AHungUpTerminal",
                     .options = {.output = Output::hung_up_terminal},
                     .report = "write: Input/output error\n",
                     .out = std::nullopt},
        WriteFailure{.name = "APipeWithNoReaderWhileSigpipeIsIgnored",
                     .options = {.output = Output::broken_pipe,
                                 .ignored_signals = {SIGPIPE}},
                     .report = "write: Broken pipe\n",
                     .out = std::nullopt},
        WriteFailure{.name = "APipeWithNoReaderWhileSigpipeIsBlocked",
                     .options = {.output = Output::broken_pipe,
                                 .blocked_signals = {SIGPIPE}},
                     .report = "write: Broken pipe\n",
                     .out = std::nullopt},
        WriteFailure{.name = "AFullNonBlockingPipe",
                     .options = {.output = Output::full_non_blocking_pipe},
                     .report = "write: Resource temporarily unavailable\n",
                     .out = std::nullopt},
        WriteFailure{.name = "APipeWhoseCloseFails",
                     .options = {.failing_calls = {"close(1)"}, .error = EIO},
                     .report = "write: Input/output error\n",
                     .out = std::string(line)}),
    testing::PrintToStringParamName());

// The page shows the line as a reader's terminal does, blanks and all.
TEST(OneLinerPage, ShowsTheLineByteForByteAsTheProgramPrintsIt)
{
    if (!support::pages_can_be_rendered())
        GTEST_SKIP() << "no mandoc to render the page";
    const support::Result result = support::run(oneliner());
    const std::string out = result.out.value_or("");
    ASSERT_TRUE(out.ends_with('\n')) << support::describe(result);
    const std::vector<std::string> page = support::rendered_page("oneliner");
    const std::string printed = out.substr(0, out.size() - 1);
    EXPECT_TRUE(std::ranges::find(page, printed) != page.end())
        << "no line of the page is \"" << printed << "\"";
}

// The sizes of the writes to standard output that went through, in order.
std::vector<size_t> sizes_written(const support::TracedRun &traced)
{
    std::vector<size_t> sizes;
    for (const support::TracedProcess &process : traced.processes)
        for (const support::Write &write : support::writes_to(1, process))
            sizes.push_back(write.written);
    return sizes;
}

// Its line goes out in one write, which a pipe takes whole however many
// writers share it: unbuffered, it would be two, the text and the newline.
TEST_P(OneLinerSucceedingInto, WritesItsLineInOneWrite)
{
    const support::TracedRun traced =
        support::run_traced(oneliner(), {.output = GetParam()}, "write");
    EXPECT_EQ(traced.result.out, line);
    EXPECT_EQ(sizes_written(traced), std::vector<size_t>{line.size()});
}

// Unbuffered, or with a buffer under 128 bytes, the C library writes the
// text that does not fit past the buffer at once, and the newline apart.
struct Stdbuf {
    const char *name;
    const char *asked; // as stdbuf -o takes it
    std::vector<size_t> writes;
};

using OneLinerUnderStdbuf = testing::TestWithParam<Stdbuf>;

TEST_P(OneLinerUnderStdbuf, WritesItsLineInAsManyWritesAsThePageSays)
{
    const std::optional<support::Options> options =
        support::under_stdbuf(GetParam().asked);
    if (!options)
        GTEST_SKIP() << "no libstdbuf of " << support::under_test().name;
    const support::TracedRun traced =
        support::run_traced(oneliner(), *options, "write");
    EXPECT_EQ(traced.result.out, line);
    EXPECT_EQ(sizes_written(traced), GetParam().writes);
}

INSTANTIATE_TEST_SUITE_P(Buffers, OneLinerUnderStdbuf,
                         testing::Values(Stdbuf{.name = "Unbuffered",
                                                .asked = "0",
                                                .writes = {line.size() - 1, 1}},
                                         Stdbuf{.name = "Of127Bytes",
                                                .asked = "127",
                                                .writes = {line.size() - 1, 1}},
                                         Stdbuf{.name = "Of128Bytes",
                                                .asked = "128",
                                                .writes = {line.size()}}),
                         testing::PrintToStringParamName());

// A write that the kernel refuses by a signal ends it by that signal, with
// no word of its own.
using OneLinerWhereItsWriteIsRefused = testing::TestWithParam<support::Refusal>;

TEST_P(OneLinerWhereItsWriteIsRefused, EndsByTheSignalOfTheRefusal)
{
    // A core file of SIGXFSZ's goes there, not into the tests' folder.
    const support::TemporaryFolder folder("refused");
    const support::Result result = support::run(
        oneliner(),
        support::refused_by(GetParam(), {.directory = folder.path}));
    EXPECT_EQ(result.err, "");
    ASSERT_EQ(result.endings.size(), 1U);
    EXPECT_EQ(result.endings[0].signal, GetParam().signal)
        << support::describe(result);
}

INSTANTIATE_TEST_SUITE_P(Refusals, OneLinerWhereItsWriteIsRefused,
                         testing::ValuesIn(support::refusals()),
                         testing::PrintToStringParamName());

} // namespace
