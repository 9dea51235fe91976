#include "support.h"

#include <algorithm>
#include <csignal>
#include <gtest/gtest.h>

using support::Output;

namespace {

std::string oneliner()
{
    return support::tested().program("oneliner");
}
const std::string line = "alabala  portokala  tralalala\n";

using OneLinerInto = testing::TestWithParam<Output>;

TEST_P(OneLinerInto, PrintsItsThirtyBytesWhateverTheArguments)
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

INSTANTIATE_TEST_SUITE_P(Outputs, OneLinerInto,
                         testing::Values(Output::terminal, Output::file,
                                         Output::pipe),
                         [](const auto &info) {
                             return support::name_of(info.param);
                         });

struct WriteFailure {
    Output output;
    std::string report;
};

void PrintTo(const WriteFailure &failure, std::ostream *out)
{
    support::PrintTo(failure.output, out);
}

using OneLinerOnto = testing::TestWithParam<WriteFailure>;

// Into /dev/full puts only fills the buffer; the write fails at the flush.
TEST_P(OneLinerOnto, ReportsTheFailedWriteAndEndsWithStatusOne)
{
    const support::Result result =
        support::run(oneliner(), {.output = GetParam().output});
    EXPECT_EQ(result.err, GetParam().report);
    ASSERT_EQ(result.endings.size(), 1U);
    EXPECT_EQ(result.endings[0].code, 1);
}

INSTANTIATE_TEST_SUITE_P(
    WriteFailures, OneLinerOnto,
    testing::Values(
        WriteFailure{Output::full_device, "write: No space left on device\n"},
        WriteFailure{Output::closed, "write: Bad file descriptor\n"}),
    [](const auto &info) { return support::name_of(info.param.output); });

// The page shows the line as a reader's terminal does, blanks and all.
TEST(OneLinerPage, ShowsTheLineByteForByteAsTheProgramPrintsIt)
{
    if (!support::pages_can_be_rendered())
        GTEST_SKIP() << "no mandoc to render the page";
    const support::Result result = support::run(oneliner());
    ASSERT_TRUE(result.out.ends_with('\n')) << support::describe(result);
    const std::vector<std::string> page = support::rendered_page("oneliner");
    const std::string printed = result.out.substr(0, result.out.size() - 1);
    EXPECT_TRUE(std::ranges::find(page, printed) != page.end())
        << "no line of the page is \"" << printed << "\"";
}

TEST(OneLiner, OnAPipeWithNoReaderDiesOfSigpipe)
{
    const support::Result result =
        support::run(oneliner(), {.output = Output::broken_pipe});
    EXPECT_EQ(result.err, "");
    ASSERT_EQ(result.endings.size(), 1U);
    EXPECT_EQ(result.endings[0].signal, SIGPIPE);
}

} // namespace
