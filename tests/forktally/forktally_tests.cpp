// What the files of forktally's tests share (forktally_tests.h).
#include "forktally_tests.h"

#include <functional>
#include <unistd.h>

namespace forktally_tests {
namespace {

// What the ended child of a caller that leaves one exits with.
constexpr int ended_child_code = 3;

} // namespace

std::string forktally()
{
    return support::under_test().program("forktally");
}

support::Process start(support::Options options)
{
    options.counts_segments = true;
    return support::start(forktally(), options);
}

support::Result run(support::Options options)
{
    options.counts_segments = true;
    return support::run(forktally(), options);
}

support::TracedRun run_traced(support::Options options,
                              const std::string &calls,
                              const std::vector<std::string> &more)
{
    options.counts_segments = true;
    return support::run_traced(forktally(), options, calls, more);
}

std::vector<std::string> under_gdb(const char *script)
{
    return {GDB, "-q", "-batch", "-nx", "-x", script, "--args"};
}

namespace {

// A line's text with `value` where its braces stand.
std::string with_value(const std::string &text, const std::string &value)
{
    const size_t at = text.find("{}");
    return text.substr(0, at) + value + text.substr(at + 2);
}

// The pattern of a line, its text taken literally but for the value.
std::string pattern_of(const std::string &text)
{
    const size_t at = text.find("{}");
    const auto literal = [](const std::string &part) {
        return support::replace(part, R"([.^$|()\[\]{}*+?\\])", R"(\$&)");
    };
    return literal(text.substr(0, at)) + "(0|[1-9][0-9]*)" +
           literal(text.substr(at + 2));
}

} // namespace

std::string child_line_of(int value)
{
    return with_value(child_text, std::to_string(value)) + "\n";
}

std::string father_line_of(int value)
{
    return with_value(father_text, std::to_string(value)) + "\n";
}

const std::string child_line = pattern_of(child_text);
const std::string parent_line = pattern_of(father_text);

// Every child's line is at most as long as the last value's, every
// father's at least as long as that of the first.
std::string childs_writes()
{
    return "write(1,*,<" +
           std::to_string(father_line_of(parent_increment).size()) + ")";
}

std::string fathers_writes()
{
    return "write(1,*,>" + std::to_string(child_line_of(last_value).size()) +
           ")";
}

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

// Checks a whole run's output: every line in one of the two formats, 100 of
// each, each process's values growing, and, sorted, every value the one
// before plus the increment of its writer, up to 900: in this run no update
// was lost. Which line comes last is the scheduler's choice, not always
// 900's. Sets `additions`, where given.
testing::AssertionResult is_whole_tally(const std::optional<std::string> &out,
                                        Additions *additions)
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
                            const std::vector<pid_t> &traced)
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
                       const std::vector<pid_t> &traced)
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
                       const std::vector<pid_t> &traced)
{
    ASSERT_EQ(result.endings.size(), 1U) << support::describe(result);
    EXPECT_EQ(result.endings[0].code, 1) << support::describe(result);
    expect_no_segment_left(result, traced);
}

namespace {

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

} // namespace

void hold_both(const support::Process &process, Pair &pair)
{
    ASSERT_TRUE(support::held_on_output(process, 2))
        << "the two processes never both waited on the stopped terminal";
    pair = held_pair(process);
    ASSERT_NE(pair.child, 0) << "no process of the run is the other's child";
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
    std::string why;
    options.ipc_namespace = support::IpcNamespace::make(why);
    if (!options.ipc_namespace)
        return why;
    // Debian 11's unshare (util-linux 2.36) leaves SIGINT and SIGTERM
    // ignored in the command it forks; env sets them to their defaults.
    words.insert(words.end(), {"/usr/bin/env", "--default-signal=INT,TERM"});
    options.command_prefix = words;
    return std::nullopt;
}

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
    .name = "ExecdByAProcessWithAnEndedChild",
    .options = {.command_prefix = {ENDED_CHILD,
                                   std::to_string(ended_child_code)}},
    .inherits_an_ended_child = true};

// A caller whose hard limit on core files is finite, in a user namespace
// of its own, where even its root cannot raise it again: as in a
// container, or for a user after `ulimit -Hc`.
const Start under_a_hard_core_limit_it_cannot_raise{
    .name = "InAUserNamespaceUnderAHardCoreLimit",
    .options = {.core_hard_limit = 64UL << 20U},
    .namespaces = {"--user", "--map-root-user"}};

} // namespace forktally_tests
