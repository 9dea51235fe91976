// forktally as its child ends: by a signal, or exiting 1 after its writes
// failed; the parent's end, and the core files.
#include "forktally_tests.h"

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace forktally_tests {
namespace {

using support::PrintTo;

// How the child of a run ends, while its parent prints all its lines.
struct ChildEnd {
    const char *name;
    // Sent to the child while it is held at its first line, or
    // its_writes_fail.
    int signal;
};
// No signal: every write of the child fails instead, and it exits 1.
constexpr int its_writes_fail = 0;
const ChildEnd dumps_core_on_sigquit{.name = "DumpsCoreOnSigquit",
                                     .signal = SIGQUIT};

// Where a child ends, and its parent after it. A function, so that the
// rows made of other files' are made after those, when the tests are.
std::vector<Start> places_of_an_end()
{
    return {{.name = "ByItsCaller"},
            {.name = "AsTheFirstProcessOfAPidNamespace",
             .namespaces = {"--pid", "--fork"}},
            under_a_hard_core_limit_it_cannot_raise,
            {.name = "ByACallerThatIgnoresSigchld",
             .options = {.ignored_signals = {SIGCHLD}}},
            execd_with_an_ended_child};
}

// Whether core files go to the folder that a process runs in, as
// /proc/sys/kernel/core_pattern says.
bool cores_go_to_the_working_folder()
{
    std::ifstream setting("/proc/sys/kernel/core_pattern");
    std::string pattern;
    if (!std::getline(setting, pattern))
        throw std::runtime_error("/proc/sys/kernel/core_pattern is unreadable");
    return !pattern.starts_with('|') && pattern.find('/') == std::string::npos;
}

using ForkTallyWhoseChild = testing::TestWithParam<std::tuple<ChildEnd, Start>>;

// Waits until the parent of a run on a stopped terminal waits on its output
// while a child of it has ended, and tells which they are.
void hold_the_parent_of_an_ended_child(const support::Process &process,
                                       Pair &pair)
{
    const bool held = support::wait_until(process, [&] {
        for (const pid_t pid : support::processes_of(process))
            if (const pid_t parent = support::parent_of(pid);
                support::has_ended(pid) && parent != 0 &&
                support::waits_on_output(parent))
                pair = {parent, pid};
        return pair.child != 0;
    });
    if (!held)
        ADD_FAILURE() << "the parent never waited on its output while its "
                         "child had ended";
}

// The pid of a process as its own PID namespace numbers it, as
// /proc/<pid>/status gives it last on its NSpid line.
pid_t pid_inside(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("NSpid:"))
            return std::stoi(line.substr(line.find_last_of(" \t") + 1));
    throw std::runtime_error("/proc/" + std::to_string(pid) +
                             "/status shows no NSpid");
}

// Runs forktally, on a stopped terminal, until its child ends that way, and
// sets `pids` to those of the two processes, for the census, and, where
// given, `child_inside` to the child's pid in its PID namespace.
support::Result run_until_the_child(const ChildEnd &end,
                                    support::Options options,
                                    std::vector<pid_t> &pids,
                                    pid_t *child_inside = nullptr)
{
    options.output = Output::stopped_terminal;
    if (end.signal == its_writes_fail) {
        options.failing_calls = {childs_writes()};
        options.error = EIO;
        support::Process process = start(options);
        Pair pair;
        hold_the_parent_of_an_ended_child(process, pair);
        pids = {pair.parent, pair.child};
        return support::finish(process);
    }
    support::Process process = start(options);
    Pair pair;
    hold_both(process, pair);
    if (child_inside != nullptr && pair.child != 0)
        *child_inside = pid_inside(pair.child);
    if (pair.child == 0 || kill(pair.child, end.signal) == -1) {
        ADD_FAILURE() << "no child to send " << end.name << " to";
        return {};
    }
    pids = {pair.parent, pair.child};
    return support::finish(process);
}

// The caller sees the child's failure as status 1, and the signal that
// killed it as its own end; the first process of a PID namespace outlives
// a signal it sends itself, and exits with 128 plus its number.
void expect_the_end_seen(const support::Result &result, const ChildEnd &end,
                         const Start &place)
{
    ASSERT_EQ(result.endings.size(), 1U)
        << "the parent ended before it collected its child: "
        << support::describe(result);
    int code = 1;
    int signal = 0;
    if (end.signal != its_writes_fail && !place.first_of_a_pid_namespace()) {
        code = -1;
        signal = end.signal;
    } else if (end.signal != its_writes_fail) {
        code = shell_signal_base + end.signal;
    }
    const support::Ending &seen = result.endings[0];
    EXPECT_EQ(seen.code, code) << support::describe(result);
    EXPECT_EQ(seen.signal, signal) << support::describe(result);
    EXPECT_FALSE(seen.core_dumped) << "the parent dumped core";
}

// Why the core files of a run cannot be counted in its working folder,
// if they cannot: qemu-user leaves core files of its own, the sanitizers'
// runtime turns them off, and a core_pattern may send them elsewhere.
std::optional<std::string> why_cores_cannot_be_counted()
{
    if (support::under_test().emulated)
        return "qemu-user leaves core files of its own";
    if (support::built_with_sanitizers())
        return "the sanitizers' runtime leaves no core file";
    if (!cores_go_to_the_working_folder())
        return "core files do not go to the working folder, as "
               "/proc/sys/kernel/core_pattern says";
    return std::nullopt;
}

// Sets `options` to start a run at `place`, its core files allowed and
// going to `folder`; says why not where that place cannot be made here.
std::optional<std::string> start_at(const Start &place,
                                    const std::string &folder,
                                    support::Options &options)
{
    options = place.options;
    if (auto why = start_in_namespaces(place.namespaces, options))
        return why;
    options.directory = folder;
    options.dumps_core = true;
    return std::nullopt;
}

// The parent prints all its lines whatever its child's end, and ends as
// its child did, without a core of its own.
TEST_P(ForkTallyWhoseChild,
       EndsThisWayTheParentPrintsAllItsLinesAndEndsAsItsChildDid)
{
    const auto &[end, place] = GetParam();
    const bool emulated = support::under_test().emulated;
    if (emulated && place.first_of_a_pid_namespace() &&
        end.signal != its_writes_fail && end.signal != SIGKILL)
        GTEST_SKIP() << "qemu-user, where the kernel drops the signal it "
                        "raises as the first process of a PID namespace, "
                        "waits for ever";
    // A core file of the child's goes there, not into the tests' folder.
    const support::TemporaryFolder folder("cores");
    support::Options options;
    if (const auto why = start_at(place, folder.path, options))
        GTEST_SKIP() << *why;
    std::vector<pid_t> pids;
    support::Result result = run_until_the_child(end, options, pids);
    set_apart_what_the_caller_left(result, place);
    Tally tally;
    ASSERT_TRUE(read_tally(result.out, tally)) << support::describe(result);
    EXPECT_EQ(tally.parent.size(), size_t{lines_each});
    EXPECT_EQ(tally.child.size(), 0U);
    // qemu-user reports a signal that dumps core itself.
    const std::string said =
        emulated ? support::replace(result.err,
                                    "qemu: uncaught target signal [0-9]+ "
                                    "\\([A-Za-z ]+\\) - core dumped\\n",
                                    "")
                 : result.err;
    EXPECT_EQ(said, end.signal != its_writes_fail
                        ? ""
                        : "write: Input/output error\n");
    expect_the_end_seen(result, end, place);
    expect_no_segment_left(result, pids);
}

INSTANTIATE_TEST_SUITE_P(
    Ends, ForkTallyWhoseChild,
    testing::Combine(testing::Values(ChildEnd{.name = "IsKilledBySigterm",
                                              .signal = SIGTERM},
                                     ChildEnd{.name = "IsKilledBySigkill",
                                              .signal = SIGKILL},
                                     dumps_core_on_sigquit,
                                     ChildEnd{
                                         .name = "ExitsOneAfterItsWritesFail",
                                         .signal = its_writes_fail}),
                     testing::ValuesIn(places_of_an_end())),
    testing::PrintToStringParamName());

// Where the child alone gets a signal that dumps core, its core file is the
// only one in the folder they run in, as gdb reads the pid in it: the
// parent, which raises the signal after it, dumps none. Where core files
// cannot be counted there, this is skipped; the parent's status, above,
// says it dumped none.
using ForkTallyWhoseChildAloneDumpsCore = testing::TestWithParam<Start>;

TEST_P(ForkTallyWhoseChildAloneDumpsCore, ItsCoreFileIsTheOnlyOne)
{
    if (const auto why = why_cores_cannot_be_counted())
        GTEST_SKIP() << "the core files cannot be counted: " << *why;
    const Start &place = GetParam();
    const support::TemporaryFolder folder("cores");
    support::Options options;
    if (const auto why = start_at(place, folder.path, options))
        GTEST_SKIP() << *why;
    std::vector<pid_t> pids;
    pid_t child_inside = 0;
    support::Result result = run_until_the_child(dumps_core_on_sigquit, options,
                                                 pids, &child_inside);
    set_apart_what_the_caller_left(result, place);
    ASSERT_EQ(result.endings.size(), 1U) << support::describe(result);
    expect_no_segment_left(result, pids);
    std::vector<std::string> cores;
    for (const auto &entry : std::filesystem::directory_iterator(folder.path))
        cores.push_back(entry.path());
    ASSERT_EQ(cores.size(), 1U) << "not one core file";
    // gdb says "[New LWP PID]", unstable's 18 "[New LWP PID (id 1)]".
    const support::Result read =
        support::run_tool({GDB, "-q", "-batch", "-nx", "-c", cores[0]});
    const support::Groups dumped =
        support::search(read.out.value_or(""), "\\[New LWP ([0-9]+)(\\]| )");
    ASSERT_FALSE(dumped.empty()) << support::describe(read);
    EXPECT_EQ(std::stoi(dumped[1]), child_inside) << "not the child's core";
}

INSTANTIATE_TEST_SUITE_P(Places, ForkTallyWhoseChildAloneDumpsCore,
                         testing::ValuesIn(places_of_an_end()),
                         testing::PrintToStringParamName());

// Where the parent cannot give up its own core dump, as under a sandbox's
// seccomp rule that denies it, it says so on standard error, and then ends
// by its child's signal as before.
TEST(ForkTally, WhenItCannotGiveUpItsCoreDumpItSaysSoAndEndsAsItsChildDid)
{
    // PR_SET_DUMPABLE, to 0.
    const support::Options options{.failing_calls = {"prctl(4,0)"},
                                   .error = EPERM};
    std::vector<pid_t> pids;
    const support::Result result = run_until_the_child(
        {.name = "IsKilledBySigterm", .signal = SIGTERM}, options, pids);
    EXPECT_EQ(result.err, "prctl: Operation not permitted\n");
    ASSERT_EQ(result.endings.size(), 1U) << support::describe(result);
    EXPECT_EQ(result.endings[0].signal, SIGTERM) << support::describe(result);
    expect_no_segment_left(result, pids);
}

} // namespace
} // namespace forktally_tests
