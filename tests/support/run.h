// What the files that start and collect a run share among themselves:
// errors as exceptions, descriptors that close themselves, and the steps
// of a run that each of them takes from another. Not for the tests.
#ifndef RUN_H
#define RUN_H

#include "support.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <memory>
#include <seccomp.h>
#include <stdexcept>
#include <unistd.h>
#include <utility>

namespace support::internal {

constexpr size_t read_size = 65536;
constexpr int cannot_execute = 127; // the status a shell gives for it
// How long a run may take; then it is hung, and killed.
constexpr auto run_limit = std::chrono::minutes(1);

[[noreturn]] inline void fail(const std::string &what)
{
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

inline int check(int result, const std::string &what)
{
    if (result == -1)
        fail(what);
    return result;
}

// A descriptor of ours, closed when it goes out of scope, however the scope
// is left.
struct Descriptor {
    int fd = -1;

    Descriptor() = default;
    explicit Descriptor(int opened) : fd(opened)
    {
    }
    Descriptor(Descriptor &&other) noexcept : fd(std::exchange(other.fd, -1))
    {
    }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(Descriptor &&) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    ~Descriptor()
    {
        reset();
    }
    void reset()
    {
        if (fd != -1)
            (void)close(std::exchange(fd, -1));
    }
};

// Whether and when a run's standard output is read back here.
enum class Reading : std::uint8_t {
    as_it_comes,    // a pipe or a terminal, to its end, as the run goes
    once_collected, // a file, as it stands when the started process ends
    never,          // nothing to read it from, or a pipe left unread on purpose
};

// What each kind of output is to the harness: one row of a table
// (outputs.cpp), which has a row for every kind.
struct OutputKind {
    const char *name; // in test listings: "APipe"
    Reading reading;
    // A terminal's master reads EIO, not an end, once no process holds
    // the other side.
    bool terminal;
};
OutputKind kind_of(Output output);

// The words that run a command in the IPC namespace of that process,
// through the user namespace that holds it where the tests do not run as
// root. The caller's credentials are kept: a namespace that unshare's
// --map-root-user made denies setgroups, which nsenter would call.
std::vector<std::string> entering_ipc_namespace_of(pid_t pid);

// The ids of every segment now in this IPC namespace, or in that of the
// process given, as the census before a run notes them.
std::vector<int> segment_ids_of(pid_t ipc_namespace_of);

// A test runner may start us with a standard descriptor closed; a pipe
// made then would take its number and be clobbered in the child.
void fill_standard_descriptors();
// Opens what becomes the program's standard output (none: closed), and
// sets what we read it from.
Descriptor open_output(Process &process);

struct FilterRelease {
    void operator()(scmp_filter_ctx filter) const
    {
        seccomp_release(filter);
    }
};
using Filter = std::unique_ptr<void, FilterRelease>;

// A filter that makes the calls `options` names fail; none where it names
// none.
Filter make_filter(const Options &options);

// The set of SIGCHLD alone. spawn() blocks it, so that it stays pending
// until collect() waits for it.
sigset_t child_ended();

// Starts words[0] with the rest as its arguments, as `options` say; it
// inherits the descriptor `passed`, if one is given. Whatever fails on the
// way, every descriptor but those the Process holds is closed again.
Process spawn(std::vector<std::string> words, const Options &options,
              int passed = -1);

// In a sanitized build, moves the runtime's warnings about the run's
// processes out of the program's standard error.
void set_apart_runtime_warnings(Result &result);

} // namespace support::internal

#endif
