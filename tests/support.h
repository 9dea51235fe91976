// Starts a built program as a user would, on a chosen kind of standard
// output, optionally with one system call made to fail, and reports what it
// printed and how each of its processes ended.
#pragma once

#include <chrono>
#include <iosfwd>
#include <string>
#include <sys/types.h>
#include <vector>

namespace support {

enum class Output {
    pipe,
    file,
    terminal,    // a raw pseudo-terminal: bytes arrive unchanged
    full_device, // /dev/full
    closed,
    broken_pipe, // a pipe whose reader is gone
    held_pipe,   // a pipe already full: writes block until finish() drains it
};

// A name for test listings: "APipe", "ATerminal", ...
std::string name_of(Output output);
void PrintTo(Output output, std::ostream *out);

// A program under test is started through the launcher the build names,
// if any: an emulator, when the programs were built for another machine.
struct Options {
    std::vector<std::string> arguments;
    Output output = Output::pipe;
    // A command the program runs under, such as strace and its options.
    std::vector<std::string> tracer;
    // A shared library for the program's own loader to load first.
    std::string preload;
    // Each of these system calls fails with `error` in the started program;
    // "fork" names the clones that make a new process.
    std::vector<std::string> failing_calls;
    int error = 0;
    std::vector<std::string> environment; // NAME=value, added to ours
    std::chrono::seconds limit = std::chrono::minutes(1); // then it is hung
};

struct Ending {
    pid_t pid = 0;
    int code = -1;     // exit status, or -1 when a signal ended it
    int signal = 0;    // the terminating signal, or 0
    long peak_kib = 0; // largest resident set, as wait4 reports it
};

struct Result {
    std::string out;
    std::string err;
    // The started process first, then every process it left behind.
    std::vector<Ending> endings;
    bool hung = false;
    std::vector<int> segments_before; // see segments_of()
    std::vector<pid_t> pids() const;
};

struct Process {
    pid_t pid = -1;
    Output output = Output::pipe;
    int out = -1; // what we read standard output from, or the file behind it
    int err = -1;
    size_t held_bytes = 0; // filler read before the program's own output
    std::chrono::steady_clock::time_point deadline;
    std::vector<int> segments_before; // see segments_of()
};

// Starts the program under test at `path`.
Process start(const std::string &path, const Options &options = {});
// Reads both outputs to their end, so that a child which outlives its parent
// is heard in full, then collects every process of the run.
Result finish(Process &process);
Result run(const std::string &path, const Options &options = {});

std::string describe(const Result &result);

// One System V shared memory segment, as /proc/sysvipc/shm lists it.
struct Segment {
    long key = 0;
    int id = 0;
    unsigned mode = 0; // permission bits and SHM_DEST
    size_t size = 0;
    pid_t creator = 0;
    unsigned attachments = 0;
};
// The segments a run made: those created by one of its processes and not
// already listed when it started, since a pid of the run may be a recycled
// one whose earlier owner left a segment behind.
std::vector<Segment> segments_of(const Result &result);
std::vector<Segment> segments_of(const Process &process); // while it runs

// What readelf and objdump show of an executable.
// The libraries it needs (DT_NEEDED) beyond the C library: beyond
// libc.so.6 and the dynamic loader, which on some machines (aarch64) holds
// the stack guard, so that a program with a guarded frame needs it.
std::vector<std::string> libraries_beyond_libc(const std::string &path);
// The machine it was built for: "Advanced Micro Devices X86-64", "AArch64".
std::string machine_of(const std::string &path);
// The functions it takes from its libraries: "puts", "__snprintf_chk".
std::vector<std::string> imported_functions(const std::string &path);
// The instructions of one of its functions, blanks folded:
// "lock xadd %eax,(%rdx)".
std::vector<std::string> instructions_of(const std::string &path,
                                         const std::string &function);
// What it lacks of a hardened build, each said in words; none when it is a
// position-independent executable with read-only relocations bound at
// start-up, whose main begins with a landing pad for indirect branches.
std::vector<std::string> hardening_gaps(const std::string &path);

} // namespace support
