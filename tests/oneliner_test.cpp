#include "support.h"

#include <csignal>
#include <gtest/gtest.h>

using support::Output;

namespace {

std::string oneliner()
{
    return support::tested().program("oneliner");
}
const std::string line = "alabala  portokala  tralalala\n";

class OneLinerInto : public testing::TestWithParam<Output> {};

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

class OneLinerOnto : public testing::TestWithParam<WriteFailure> {};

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

TEST(OneLiner, OnAPipeWithNoReaderDiesOfSigpipe)
{
    const support::Result result =
        support::run(oneliner(), {.output = Output::broken_pipe});
    EXPECT_EQ(result.err, "");
    ASSERT_EQ(result.endings.size(), 1U);
    EXPECT_EQ(result.endings[0].signal, SIGPIPE);
}

} // namespace
