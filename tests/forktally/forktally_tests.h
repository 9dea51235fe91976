// What the files of forktally's tests share: the program, its numbers,
// the reading of its output, the checks of a whole run, and the places a
// caller starts it from.
#ifndef FORKTALLY_TESTS_H
#define FORKTALLY_TESTS_H

#include "support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace forktally_tests {

using support::Output;
using support::PrintTo;

std::string forktally(); // the program under test
// forktally started as `options` say, with the census of segments taken
// before: every run of it may make one, which the checks of the run below
// look for.
support::Process start(support::Options options = {});
support::Result run(support::Options options = {});
support::TracedRun run_traced(support::Options options,
                              const std::string &calls,
                              const std::vector<std::string> &more = {});
// The words that run it under gdb, as the script of tests/gdb/ at `script`
// drives it: Options::command_prefix.
std::vector<std::string> under_gdb(const char *script);

constexpr int lines_each = 100;
constexpr int child_increment = 8;
constexpr int parent_increment = 1;
constexpr int last_value = lines_each * (child_increment + parent_increment);
// How a shell reports a process that a signal ended: 128 + its number.
constexpr int shell_signal_base = 128;

// The two processes' lines, each with the value it wrote where the braces
// stand: the one place in the tests that holds their texts.
constexpr const char *child_text = "child: I write {}!";
constexpr const char *father_text =
    "father: May the force or at least {} % of it be with you, my son!";
// A line as printed, with its newline.
std::string child_line_of(int value);
std::string father_line_of(int value);
// Patterns of the lines, without the newline; the value is the first group.
extern const std::string child_line;
extern const std::string parent_line;
// On a terminal each line is a write of its own: the rules of
// Options::failing_calls that name the writes of one process alone, each
// of the child's shorter than any of the father's.
std::string childs_writes();
std::string fathers_writes();

// The values of each process's lines, in the order printed.
struct Tally {
    std::vector<int> child;
    std::vector<int> parent;
};

// Reads a run's output: fails where it was not read, where a line is in
// neither format, and where the last is cut short.
testing::AssertionResult read_tally(const std::optional<std::string> &out,
                                    Tally &tally);

// Each value a run printed, with the increment of the process that wrote
// it, smallest first.
using Additions = std::vector<std::pair<int, int>>;

// Checks a whole run's output: every line in one of the two formats, 100 of
// each, each process's values growing, and, sorted, every value the one
// before plus the increment of its writer, up to 900: in this run no update
// was lost. Which line comes last is the scheduler's choice, not always
// 900's. Sets `additions`, where given.
testing::AssertionResult is_whole_tally(const std::optional<std::string> &out,
                                        Additions *additions = nullptr);

// A segment left behind is reported, then removed, so that a failing suite
// does not fill the machine with them.
void expect_no_segment_left(const support::Result &result,
                            const std::vector<pid_t> &traced = {});

// Every line whole, the one status 0, and nothing outlives the run: the
// started process collected its child, so that no orphan came to us, and a
// file held every line by the time the run was collected.
void expect_normal_run(const support::Result &result,
                       const std::vector<pid_t> &traced = {});

// A failed run: one status, 1, for the whole run, and no segment left.
void expect_status_one(const support::Result &result,
                       const std::vector<pid_t> &traced = {});

// The forktally parent and child of a run held on a stopped terminal: the
// two that wait on it, the child the one whose parent is the other.
struct Pair {
    pid_t parent = 0;
    pid_t child = 0;
};
// Waits until both processes of a run on a stopped terminal block on their
// first lines, and tells which is which.
void hold_both(const support::Process &process, Pair &pair);

// Has the program start in new namespaces of the kinds given, as
// unshare(1) names them, if any, and in a user namespace of its own where
// the tests do not run as root; then it starts in a fresh IPC namespace of
// its own too, where the census of its run is taken, whoever its processes
// are there. Says why not where that is not allowed.
std::optional<std::string>
start_in_namespaces(const std::vector<std::string> &kinds,
                    support::Options &options);

// Where a user sends the output, and how the caller leaves the run.
struct Start {
    const char *name;
    support::Options options{};
    // unshare(1)'s options for the namespaces it starts in, if any
    std::vector<std::string> namespaces{};
    // It is exec'd by a process with an ended child of its own, which
    // comes to us once forktally ends.
    bool inherits_an_ended_child = false;

    bool first_of_a_pid_namespace() const
    {
        return std::ranges::find(namespaces, "--pid") != namespaces.end();
    }
};

// Where the caller left an ended child, sets its ending apart, once there
// is exactly one.
void set_apart_what_the_caller_left(support::Result &result,
                                    const Start &place);

// A caller that execs forktally with an ended child of its own, as `exec`
// in a shell that has started a job in the background does.
extern const Start execd_with_an_ended_child;

// A caller whose hard limit on core files is finite, in a user namespace
// of its own, where even its root cannot raise it again: as in a
// container, or for a user after `ulimit -Hc`.
extern const Start under_a_hard_core_limit_it_cannot_raise;

} // namespace forktally_tests

#endif
