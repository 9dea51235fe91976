#include "support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>

using support::Output;

namespace {

using support::PrintTo;

std::string hookskip()
{
    return support::under_test().program("hookskip");
}

struct Case {
    const char *name;
    Output output;
    // What reaches the output before _exit; none where there is nothing to
    // read it back from.
    std::optional<std::string> shown;
};

using HookSkipSucceedingInto = testing::TestWithParam<Case>;

// A terminal's line buffering sends "done" at its newline; into a file or a
// pipe it is still in the buffer that _exit discards. No handler ever runs,
// and a failed write changes nothing.
void expect_shown(const support::Result &result, const Case &expected)
{
    EXPECT_EQ(result.out, expected.shown) << support::describe(result);
    EXPECT_EQ(result.err, "");
    ASSERT_EQ(result.endings.size(), 1U);
    EXPECT_EQ(result.endings[0].code, 0);
}

TEST_P(HookSkipSucceedingInto, ShowsOnlyWhatTheBufferSentBeforeItsImmediateEnd)
{
    for (const std::vector<std::string> &arguments :
         {std::vector<std::string>{},
          std::vector<std::string>{"-x", "--help", "done"}})
        expect_shown(support::run(hookskip(), {.arguments = arguments,
                                               .output = GetParam().output}),
                     GetParam());
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, HookSkipSucceedingInto,
    testing::Values(Case{.name = "ATerminal",
                         .output = Output::terminal,
                         .shown = "done\n"},
                    Case{.name = "AFile", .output = Output::file, .shown = ""},
                    Case{.name = "APipe", .output = Output::pipe, .shown = ""},
                    Case{.name = "APipeWithNoReader",
                         .output = Output::broken_pipe,
                         .shown = std::nullopt},
                    Case{.name = "AHungUpTerminal",
                         .output = Output::hung_up_terminal,
                         .shown = std::nullopt}),
    testing::PrintToStringParamName());

// Under stdbuf, which sets the buffering before main: by lines "done" goes
// out whole; with a buffer under 128 bytes the C library writes a text
// that does not fit past the buffer at once and keeps only the newline;
// a larger buffer keeps it all.
struct Stdbuf {
    const char *name;
    const char *asked; // as stdbuf -o takes it
    const char *shown;
};

using HookSkipUnderStdbuf = testing::TestWithParam<Stdbuf>;

TEST_P(HookSkipUnderStdbuf, ShowsWhatTheBufferSentBeforeItsImmediateEnd)
{
    const std::optional<support::Options> options =
        support::under_stdbuf(GetParam().asked);
    if (!options)
        GTEST_SKIP() << "no libstdbuf of " << support::under_test().name;
    const support::Result result = support::run(hookskip(), *options);
    expect_shown(result, {.name = GetParam().name,
                          .output = Output::pipe,
                          .shown = GetParam().shown});
}

INSTANTIATE_TEST_SUITE_P(
    Buffers, HookSkipUnderStdbuf,
    testing::Values(Stdbuf{.name = "ByLines", .asked = "L", .shown = "done\n"},
                    Stdbuf{.name = "OfTwoBytes", .asked = "2", .shown = "done"},
                    Stdbuf{
                        .name = "Of127Bytes", .asked = "127", .shown = "done"},
                    Stdbuf{.name = "Of128Bytes", .asked = "128", .shown = ""}),
    testing::PrintToStringParamName());

// Where "done" is written before the end, as under stdbuf's line
// buffering, a write the kernel refuses by a signal ends it by that signal.
using HookSkipByLinesWhereItsWriteIsRefused =
    testing::TestWithParam<support::Refusal>;

TEST_P(HookSkipByLinesWhereItsWriteIsRefused, EndsByTheSignalOfTheRefusal)
{
    // A core file of SIGXFSZ's goes there, not into the tests' folder.
    const support::TemporaryFolder folder("refused");
    const std::optional<support::Options> by_lines = support::under_stdbuf(
        "L", support::refused_by(GetParam(), {.directory = folder.path}));
    if (!by_lines)
        GTEST_SKIP() << "no libstdbuf of " << support::under_test().name;
    const support::Result result = support::run(hookskip(), *by_lines);
    EXPECT_EQ(result.err, "");
    ASSERT_EQ(result.endings.size(), 1U);
    EXPECT_EQ(result.endings[0].signal, GetParam().signal)
        << support::describe(result);
}

INSTANTIATE_TEST_SUITE_P(Refusals, HookSkipByLinesWhereItsWriteIsRefused,
                         testing::ValuesIn(support::refusals()),
                         testing::PrintToStringParamName());

// One example of the page: a command, what the program prints there, and
// the words that name that kind of output in the page's list.
struct Example {
    std::string command;
    Output output;
    std::string named;
};

// The page's line after a command: the program's output, or the prompt
// again where it prints nothing.
void expect_shown_as(const std::string &out, const std::string &next,
                     const std::string &command)
{
    if (out.empty()) {
        EXPECT_TRUE(next.starts_with("$"))
            << command << " prints nothing, but the page shows \"" << next
            << "\"";
    } else {
        EXPECT_EQ(next + "\n", out) << command;
    }
}

void expect_shown_on_the_page(const std::vector<std::string> &page,
                              const Example &example)
{
    const std::optional<std::string> out =
        support::run(hookskip(), {.output = example.output}).out;
    if (!out)
        FAIL() << "the output was not read";
    const auto command = std::ranges::find(page, example.command);
    ASSERT_TRUE(command != page.end() && command + 1 != page.end())
        << "the page shows no " << example.command;
    expect_shown_as(*out, command[1], example.command);
    EXPECT_TRUE(std::ranges::find(page, example.named) != page.end())
        << "the page names no " << example.named;
}

// The page's examples show what a reader sees: the line after each command
// is what the program prints there, the prompt again where it prints
// nothing. Each kind of output is named as the page's list names it.
TEST(HookSkipPage, ShowsWhatTheProgramPrintsOnATerminalAndIntoAPipe)
{
    if (!support::pages_can_be_rendered())
        GTEST_SKIP() << "no mandoc to render the page";
    const std::vector<std::string> page = support::rendered_page("hookskip");
    const Example on_a_terminal{.command = "$ hookskip",
                                .output = Output::terminal,
                                .named = "On a terminal"};
    const Example into_a_pipe{.command = "$ hookskip | cat",
                              .output = Output::pipe,
                              .named = "In a file or a pipe"};
    for (const Example &example : {on_a_terminal, into_a_pipe})
        expect_shown_on_the_page(page, example);
}

constexpr const char *ended_through_exit = "atexit_spy: ended through exit\n";

// Other libraries of the process may register handlers of their own; the
// spy names the object each handler lies in.
TEST(HookSkip, RegistersOneHandlerThreeTimesAndNoneRuns)
{
    const support::Result result =
        support::run(hookskip(), {.output = Output::terminal,
                                  .preload = support::under_test().atexit_spy});
    std::vector<std::string> own;
    for (const std::string &report : support::lines_of(result.err))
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
        support::run(support::under_test().program("oneliner"),
                     {.preload = support::under_test().atexit_spy});
    EXPECT_NE(result.err.find(ended_through_exit), std::string::npos)
        << result.err;
}

} // namespace
