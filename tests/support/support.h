// The description of a run: a built program started as a user would, on a
// chosen kind of standard output, optionally with one system call made to
// fail, and what it printed and how each of its processes ended. Beside it,
// the programs under test, temporary folders, the segments a run made, what
// a binary holds, and the rendered manual pages.
#ifndef SUPPORT_H
#define SUPPORT_H

#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <tuple>
#include <vector>

namespace support {

// The programs under test, as built for one architecture, and what their
// binaries promise.
struct Architecture {
    std::string name;       // Debian's: "amd64", "armhf"
    std::string programs;   // the folder that holds them
    std::string atexit_spy; // the exit-handler spy built with them
    // How this machine starts them, an emulator or their loader with its
    // options; none when it runs them itself.
    std::vector<std::string> launcher;
    std::string objdump; // that reads their code
    // forktally's update: patterns that each match exactly one
    // "function: instruction" of its disassembly.
    std::vector<std::string> atomic_update;
    std::string landing_pad; // a pattern for main's first instruction, if any
    bool calls_snprintf_chk =
        false;        // snprintf into a known buffer: the checked one
    std::string libc; // the C library's file name: "libc.so.6"
    // Whether their compiler guards a frame with an array by a canary.
    bool guards_stack = true;
    // coreutils' libstdbuf for them, which stdbuf preloads; none where this
    // machine has no such library of their architecture.
    std::string stdbuf;
    // Whether cmake/architectures.cmake has its entry, which gives the
    // update's form and the landing pad; without one, neither is known.
    bool listed = true;
    // Whether an emulator runs them, as qemu-user does, as
    // cmake/architectures.cmake says.
    bool emulated = false;

    std::string program(const std::string &program_name) const;
};

// A program, as the list `programs` gives it.
struct Program {
    std::string name;
    bool guarded = false; // has a frame with an array, which a canary guards
    bool formats = false; // calls snprintf into a buffer of known size
};
const std::vector<Program> &programs();

// The architecture under test: the one chosen, or this machine's own.
const Architecture &under_test();
// Chooses one by its Debian name; false when the build tests no such one.
bool choose_architecture(const std::string &name);
std::string tested_names(); // "amd64 armhf", for a usage message
// Tests the chosen architecture's programs in that folder, not those built.
void test_programs_in(const std::string &folder);

enum class Output : std::uint8_t {
    pipe,
    file,
    terminal,    // a raw pseudo-terminal: bytes arrive unchanged
    full_device, // /dev/full
    closed,
    broken_pipe, // a pipe whose reader is gone
    // a full pipe left non-blocking, never read: writes fail with EAGAIN
    full_non_blocking_pipe,
    stopped_terminal, // writes block until finish() starts it, as after ^S
    hung_up_terminal, // its other side is closed: writes fail with EIO
};

// A name for test listings: "APipe", "ATerminal", ...
std::string name_of(Output output);
void PrintTo(Output output, std::ostream *out);

// A write that the kernel refuses by a signal, which ends the process:
// into a pipe that has no reader, SIGPIPE; into a file past the limit on a
// file's size that `ulimit -f` sets, SIGXFSZ. Each is a row of tests.
struct Refusal {
    const char *name;
    Output output;
    std::optional<unsigned long> file_size_limit; // as Options' field
    int signal;
};
const std::vector<Refusal> &refusals();

// A row of a test's table that names its case, as `name`. GoogleTest
// prints a row, and testing::PrintToStringParamName() names its test, by
// these, which each test file takes in with `using support::PrintTo;`: a
// row by its name, a row of several tables (testing::Combine) by their
// names one after another.
template <typename Row>
concept NamedRow = std::convertible_to<decltype(Row::name), std::string_view>;
template <NamedRow Row> void PrintTo(const Row &row, std::ostream *out)
{
    *out << row.name;
}
template <NamedRow... Rows>
void PrintTo(const std::tuple<Rows...> &rows, std::ostream *out)
{
    std::apply([out](const auto &...row) { ((*out << row.name), ...); }, rows);
}

struct IpcNamespace;

// A program under test is started through the launcher of the architecture
// under test, if any, with an environment of its own: PATH, the sanitizers'
// options, and what a test adds. A field with a default may be left out.
struct Options {
    std::vector<std::string> arguments{};
    Output output = Output::pipe;
    // The words its command begins with: a program it runs under and that
    // program's options, such as strace's, gdb's or unshare's.
    std::vector<std::string> command_prefix{};
    // A shared library for the program's own loader to load first, from any
    // path.
    std::string preload{};
    // Each of these system calls fails with `error` in the started program;
    // "fork" names the clones that make a new process. Arguments in
    // parentheses narrow a call: "close(1)" is a close whose first argument
    // is 1, "write(1,*,<32)" a write to 1 of fewer than 32 bytes, and
    // "write(1,*,>32)" one of more.
    std::vector<std::string> failing_calls{};
    int error = 0;
    std::vector<std::string> environment{}; // NAME=value
    // Signals the program starts with ignored, as a caller may leave them.
    std::vector<int> ignored_signals{};
    // Signals the program starts with blocked, as a caller may leave them.
    std::vector<int> blocked_signals{};
    bool one_cpu = false; // its processes all on one CPU
    // Its core files may be as large as the hard limit allows, as after
    // `ulimit -c unlimited`.
    bool dumps_core = false;
    // With dumps_core, where not 0: its hard limit on core files, lowered
    // to this many bytes before it starts, as by `ulimit -Hc`.
    unsigned long core_hard_limit = 0;
    // Where given: the largest file it may write, in bytes, as `ulimit -f`
    // sets it; a write past it raises SIGXFSZ.
    std::optional<unsigned long> file_size_limit{};
    std::string directory{}; // that it starts in, if not the test's own
    // It may make System V shared memory segments: the census of them is
    // taken before it starts, for segments_of() to compare with.
    bool counts_segments = false;
    // It runs in this IPC namespace, which the run and its result keep as
    // long as they live, and the census of the run is taken there.
    std::shared_ptr<const IpcNamespace> ipc_namespace{};
    // It leads a session of its own, whose controlling terminal is its
    // standard output, as under script(1) or ssh -t.
    bool session_leader = false;
};

// `options`, with the output a refusal writes to, and the limit it meets
// where there is one.
Options refused_by(const Refusal &refusal, Options options = {});

struct Ending {
    pid_t pid = 0;
    int code = -1;  // exit status, or -1 when a signal ended it
    int signal = 0; // the terminating signal, or 0
    bool core_dumped = false;
    long peak_kib = 0; // largest resident set, as wait4 reports it
};

struct Result {
    // Standard output, where there is something to read it from: not from
    // /dev/full, a closed descriptor, a pipe with no reader or a terminal
    // that has hung up. A file is read as soon as the started process is
    // collected, as a script's next command reads it.
    std::optional<std::string> out;
    std::string written_late; // what a file gained after that
    std::string err; // the program's own, without what a sanitizer added
    // What a sanitizer's runtime said on standard error, in a sanitized
    // build: its warnings, such as the leak checker's when a failing fork
    // keeps it from starting.
    std::string runtime_err;
    // The started process first, then every process it left behind.
    std::vector<Ending> endings;
    bool hung = false;
    // The census before the run, where it counts segments (segments_of()),
    // and the namespace it was taken in, if not ours.
    std::optional<std::vector<int>> segments_before{};
    std::shared_ptr<const IpcNamespace> ipc_namespace{};
    std::vector<pid_t> pids() const;
};

// A started run. It owns its descriptors and processes: dropped before
// finish(), it kills and collects the run and closes them.
struct Process {
    Process() = default;
    Process(Process &&other) noexcept;
    Process &operator=(Process &&) = delete; // a run is never replaced
    Process(const Process &) = delete;
    Process &operator=(const Process &) = delete;
    ~Process();

    pid_t pid = -1; // of the started process, until finish() collects it
    int ended = -1; // a pidfd of it, readable once it has ended
    Output output = Output::pipe;
    // Where standard output is read from: a pipe's reading end, a
    // terminal's master, or the file itself.
    int reading_end = -1;
    int err = -1;
    int held_terminal = -1; // a stopped terminal, for finish() to start

    std::chrono::steady_clock::time_point deadline;
    std::optional<std::vector<int>> segments_before{}; // as in Result
    std::shared_ptr<const IpcNamespace> ipc_namespace{};
};

// `options`, with the buffering that `stdbuf -o ASKED` gives the program
// before its main: the libstdbuf of the architecture under test preloaded,
// told `asked` as stdbuf tells it. None where this machine has no libstdbuf
// of that architecture.
std::optional<Options> under_stdbuf(const std::string &asked,
                                    Options options = {});

// Starts the program under test at `path`.
Process start(const std::string &path, const Options &options = {});
// Starts a stopped terminal again; finish() does it where this did not.
void release_output(Process &process);
// Reads both outputs to their end, so that a child which outlives its parent
// is heard in full, then collects every process of the run.
Result finish(Process &process);
Result run(const std::string &path, const Options &options = {});

// A run under strace -ff, and the calls each of its processes made, as
// strace shows them: `write(1, "done\n", 5) = 5`.
struct TracedProcess {
    pid_t pid = 0;
    bool started = false; // the process the run started: it made the exec
    std::vector<std::string> calls{};
};
struct TracedRun {
    Result result;
    std::vector<TracedProcess> processes{};
    std::vector<pid_t> pids() const;
};
// Traces the calls that strace's `-e trace=` list names, and the exec;
// `more` are further options of strace's, such as an injection. A trace
// that cannot be read, or a run with no started process in its traces, is
// no evidence: it throws.
TracedRun run_traced(const std::string &path, Options options,
                     const std::string &calls,
                     const std::vector<std::string> &more = {});
// The calls of that name that any of its processes made.
std::vector<std::string> calls_to(const std::string &name,
                                  const TracedRun &traced);
// The writes to a descriptor that went through, in the order made.
struct Write {
    std::string shown; // escaped as strace escapes it, a newline as \n
    size_t asked = 0;
    size_t written = 0;
};
std::vector<Write> writes_to(int fd, const TracedProcess &process);

std::string describe(const Result &result);

// Reading text. Regular expressions are ECMAScript's, each compiled once
// in the support library: a test source that used <regex> itself would
// take seconds longer to build.
std::vector<std::string> lines_of(const std::string &text);
// The groups of a match, the whole match first; none where there is none.
using Groups = std::vector<std::string>;
Groups match(const std::string &text, const std::string &pattern);  // all of it
Groups search(const std::string &text, const std::string &pattern); // a part
// The first group of every match.
std::vector<std::string> captures(const std::string &text,
                                  const std::string &pattern);
std::string replace(const std::string &text, const std::string &pattern,
                    const std::string &with);

// The folder for temporary files: TMPDIR, or /tmp where it is unset or
// empty.
std::string temporary_directory();

// A new folder under temporary_directory(), removed with all it holds when this
// goes out of scope, however the test ends.
struct TemporaryFolder {
    explicit TemporaryFolder(const std::string &prefix);
    TemporaryFolder(const TemporaryFolder &) = delete;
    TemporaryFolder &operator=(const TemporaryFolder &) = delete;
    ~TemporaryFolder();
    std::string path;
};

// Runs one of this machine's own tools, such as readelf, as it is: no
// launcher, no filter; or starts it, to run beside the test.
Result run_tool(const std::vector<std::string> &command);
Process start_tool(const std::vector<std::string> &command);

// A fresh IPC namespace, as a container has, kept as long as this lives by
// a process of its own in it. Where the tests do not run as root, it is
// made in a user namespace of its own. Options::ipc_namespace runs a
// program in it.
struct IpcNamespace {
    // None where no such namespace can be made here; `why` then says why.
    static std::shared_ptr<const IpcNamespace> make(std::string &why);
    pid_t pid() const
    {
        return keeper.pid;
    }
    Process keeper;
};

// Whether the programs under test are built with the sanitizers, whose
// runtime dumps no core.
bool built_with_sanitizers();

// One System V shared memory segment, as /proc/sysvipc/shm lists it.
struct Segment {
    long key = 0;
    int id = 0;
    unsigned mode = 0; // permission bits and SHM_DEST
    size_t size = 0;
    pid_t creator = 0;
    unsigned attachments = 0;
    // The keeper of the IPC namespace it is in, where that is not ours.
    pid_t ipc_namespace_of = 0;
};
// The segments a run made that are there now, as the census shows them,
// beside the one taken before it started; a run that counted no segments
// is no evidence, and throws. In an IPC namespace of the run's own, every
// segment not there before. In ours, those created by one of the run's
// processes, and not there before, since a pid of the run may be a
// recycled one whose earlier owner left a segment behind. A tracer
// collects the process it starts itself: `traced` names such processes,
// which the run's endings do not.
std::vector<Segment> segments_of(const Result &result,
                                 const std::vector<pid_t> &traced = {});
std::vector<Segment> segments_of(const Process &process); // while it runs
// Of every segment now in this IPC namespace.
std::vector<int> segment_ids();
// Removes them, as a test does with those a run should not have left; those
// of another namespace go with it.
void remove_segments(const std::vector<Segment> &segments);

// The processes of a running run: those of its process group.
std::vector<pid_t> processes_of(const Process &process);
pid_t parent_of(pid_t pid); // 0 when it is gone
// Whether the process sleeps in a call on its standard output, as a write
// to a full pipe or a stopped terminal does.
bool waits_on_output(pid_t pid);
bool waits_for_a_child(pid_t pid); // sleeps in wait()
bool has_stopped(pid_t pid);       // as SIGSTOP stops it
bool has_ended(pid_t pid);         // a zombie, or gone
// Asks until `holds` does, and says whether it did before the run's
// deadline passed.
bool wait_until(const Process &process, const std::function<bool()> &holds);
// Waits until exactly `count` processes of the run wait on their output,
// and says whether they came to.
bool held_on_output(const Process &process, size_t count);

// What readelf and objdump show of an executable of the architecture under
// test.
// The libraries it needs (DT_NEEDED) beyond the C library: beyond its
// architecture's C library (Architecture::libc) and the dynamic loader it
// names as its interpreter, which on some machines (arm64, mips) holds the
// stack guard, so that a program with a guarded frame needs it.
std::vector<std::string> libraries_beyond_libc(const std::string &path);
// The functions it takes from its libraries: "puts", "__snprintf_chk".
std::vector<std::string> imported_functions(const std::string &path);
// Its code, an instruction a line with the function that holds it, blanks
// folded: "main: lock xadd %eax,(%rdx)".
std::vector<std::string> disassembly(const std::string &path);
// What it lacks of a hardened build, each said in words; none when it is a
// position-independent executable with read-only relocations bound at
// start-up.
std::vector<std::string> hardening_gaps(const std::string &path);
// The first instruction of its main, as disassembly() shows it; none when
// it names no main.
std::string first_instruction_of_main(const std::string &path);

// The manual page of a program as a reader sees it: rendered, a line each,
// without the indentation. Rendering needs mandoc, which may be missing.
bool pages_can_be_rendered();
std::vector<std::string> rendered_page(const std::string &program);

} // namespace support

#endif
