#include "support.h"

#include <gtest/gtest.h>

#include <sstream>

using support::Output;

namespace {

std::string hookskip()
{
    return support::tested().program("hookskip");
}

struct Case {
    Output output;
    std::string shown; // what reaches the output before _exit
};

void PrintTo(const Case &c, std::ostream *out)
{
    support::PrintTo(c.output, out);
}

class HookSkipInto : public testing::TestWithParam<Case> {};

// A terminal's line buffering sends "done" at its newline; into a file or a
// pipe it is still in the buffer that _exit discards. No handler ever runs.
TEST_P(HookSkipInto, ShowsOnlyWhatTheBufferSentBeforeItsImmediateEnd)
{
    for (const std::vector<std::string> &arguments :
         {std::vector<std::string>{},
          std::vector<std::string>{"-x", "--help", "done"}}) {
        const support::Result result = support::run(
            hookskip(), {.arguments = arguments, .output = GetParam().output});
        EXPECT_EQ(result.out, GetParam().shown) << support::describe(result);
        EXPECT_EQ(result.out.find('\t'), std::string::npos);
        EXPECT_EQ(result.err, "");
        ASSERT_EQ(result.endings.size(), 1U);
        EXPECT_EQ(result.endings[0].code, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Outputs, HookSkipInto,
                         testing::Values(Case{Output::terminal, "done\n"},
                                         Case{Output::file, ""},
                                         Case{Output::pipe, ""}),
                         [](const auto &info) {
                             return support::name_of(info.param.output);
                         });

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

const std::string ended_through_exit = "atexit_spy: ended through exit\n";

// Other libraries of the process may register handlers of their own; the
// spy names the object each handler lies in.
TEST(HookSkip, RegistersOneHandlerThreeTimesAndNoneRuns)
{
    const support::Result result =
        support::run(hookskip(), {.output = Output::terminal,
                                  .preload = support::tested().atexit_spy});
    std::vector<std::string> own;
    for (const std::string &report : lines_of(result.err))
        if (report.starts_with("atexit_spy: registered " + hookskip() + "+0x"))
            own.push_back(report);
    ASSERT_EQ(own.size(), 3U) << result.err;
    EXPECT_EQ(own[1], own[0]);
    EXPECT_EQ(own[2], own[0]);
    EXPECT_EQ(result.err.find(ended_through_exit), std::string::npos);
    EXPECT_EQ(result.out, "done\n");
}

// Without this the silence above could be the spy's own.
TEST(HookSkip, TheSpyHearsAProcessThatEndsThroughExit)
{
    const support::Result result =
        support::run(support::tested().program("oneliner"),
                     {.preload = support::tested().atexit_spy});
    EXPECT_NE(result.err.find(ended_through_exit), std::string::npos)
        << result.err;
}

} // namespace
