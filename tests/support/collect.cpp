// Collecting a run: reading its outputs to their ends and how each of its
// processes ended, and killing it at its deadline; and describing it.
#include "run.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <poll.h>
#include <sstream>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>

namespace support {
namespace internal {

sigset_t child_ended()
{
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGCHLD);
    return signals;
}

} // namespace internal

namespace {

using internal::check;
using internal::child_ended;
using internal::fail;
using internal::read_size;
using internal::Reading;

// Kills every process of a run that outlasted its deadline, and marks it
// hung.
void give_up(const Process &process, Result &result)
{
    result.hung = true;
    kill(-process.pid, SIGKILL);
}

// Appends what one read gives; false at the end of the output.
bool read_some(int fd, std::string &text, bool terminal)
{
    std::array<char, read_size> chunk{};
    const ssize_t n = read(fd, chunk.data(), chunk.size());
    if (n > 0)
        text.append(chunk.data(), static_cast<size_t>(n));
    if (n > 0 || (n == -1 && errno == EINTR))
        return true;
    // A terminal's master reads EIO once no process holds the slave.
    if (n == 0 || (errno == EIO && terminal))
        return false;
    fail("read");
}

Ending ending_of(pid_t pid, int status, const rusage &usage)
{
    Ending ending;
    ending.pid = pid;
    ending.peak_kib = usage.ru_maxrss;
    if (WIFEXITED(status))
        ending.code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) {
        ending.signal = WTERMSIG(status);
        ending.core_dumped = WCOREDUMP(status);
    }
    return ending;
}

// Collects one ended process: the started one (`who` is its pid) or any of
// its group (`who` is minus the group). Returns false when none is left; at
// the deadline, kills the group. SIGCHLD is blocked, so a process that ends
// between the wait and the sleep still wakes the sleep.
bool collect(pid_t who, const Process &process, Result &result)
{
    const sigset_t signals = child_ended();
    for (;;) {
        int status = 0;
        rusage usage{};
        const pid_t pid = wait4(who, &status, WNOHANG, &usage);
        if (pid > 0) {
            result.endings.push_back(ending_of(pid, status, usage));
            return true;
        }
        if (pid == -1 && errno == ECHILD)
            return false;
        check(pid, "wait4");
        if (result.hung) {
            sigwaitinfo(&signals, nullptr);
            continue;
        }
        const auto left =
            std::max(process.deadline - std::chrono::steady_clock::now(),
                     std::chrono::steady_clock::duration::zero());
        const auto seconds =
            std::chrono::duration_cast<std::chrono::seconds>(left);
        const timespec timeout{
            static_cast<time_t>(seconds.count()),
            static_cast<long>(
                std::chrono::duration_cast<std::chrono::nanoseconds>(left -
                                                                     seconds)
                    .count())};
        if (sigtimedwait(&signals, nullptr, &timeout) == -1 && errno == EAGAIN)
            give_up(process, result);
    }
}

// What a file holds from `offset` on.
std::string read_from(int fd, size_t offset)
{
    std::string text;
    std::array<char, read_size> chunk{};
    ssize_t n = 0;
    while ((n = pread(fd, chunk.data(), chunk.size(),
                      static_cast<off_t>(offset) +
                          static_cast<off_t>(text.size()))) > 0)
        text.append(chunk.data(), static_cast<size_t>(n));
    check(static_cast<int>(n), "pread");
    return text;
}

// Collects the started process, and reads a file as it stands the moment
// the process is collected, as the next command of a script would.
void collect_started(Process &process, Result &result)
{
    collect(process.pid, process, result);
    close(std::exchange(process.ended, -1));
    if (internal::kind_of(process.output).reading == Reading::once_collected)
        result.out = read_from(process.reading_end, 0);
}

// How long poll() may wait: until the run's deadline, or, once it is hung
// and killed, for as long as its ends take.
int poll_timeout(const Process &process, const Result &result)
{
    if (result.hung)
        return -1;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        process.deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<decltype(left.count())>(left.count(), 0));
}

// Serves one ready descriptor of a run: reads an output, standard output
// into `out`, or collects the started process once its pidfd says it has
// ended. Returns whether the descriptor is still to be waited on.
bool serve(int fd, Process &process, Result &result, std::string &out)
{
    if (fd == process.ended) {
        collect_started(process, result);
        return false;
    }
    return read_some(fd, fd == process.err ? result.err : out,
                     internal::kind_of(process.output).terminal);
}

// Reads standard error, and standard output where it is ours to read, to
// their ends, killing the run if it outlasts its deadline. The started
// process is collected as soon as it ends, which may be before or after.
void read_outputs(Process &process, Result &result)
{
    std::vector<pollfd> waited{{process.err, POLLIN, 0},
                               {process.ended, POLLIN, 0}};
    const bool read_here =
        internal::kind_of(process.output).reading == Reading::as_it_comes;
    if (read_here)
        waited.push_back({process.reading_end, POLLIN, 0});
    std::string out;
    // Until the outputs end: the pidfd alone may be left.
    while (waited.size() > (process.ended == -1 ? 0U : 1U)) {
        const int ready =
            poll(waited.data(), waited.size(), poll_timeout(process, result));
        if (ready == -1 && errno == EINTR)
            continue;
        check(ready, "poll");
        if (ready == 0)
            give_up(process, result);
        for (auto end = waited.begin(); end != waited.end();)
            end = end->revents == 0 || serve(end->fd, process, result, out)
                      ? end + 1
                      : waited.erase(end);
    }
    if (process.ended != -1)
        collect_started(process, result);
    if (read_here)
        result.out = std::move(out);
}

} // namespace

std::vector<pid_t> Result::pids() const
{
    std::vector<pid_t> all;
    all.reserve(endings.size());
    for (const Ending &ending : endings)
        all.push_back(ending.pid);
    return all;
}

Result run_tool(const std::vector<std::string> &command)
{
    Process process = internal::spawn(command, {});
    return finish(process);
}

void release_output(Process &process)
{
    if (process.held_terminal != -1) {
        // Ours closed, the terminal's master reads EIO once the run's are.
        check(tcflow(process.held_terminal, TCOON), "TCOON");
        close(std::exchange(process.held_terminal, -1));
    }
}

Result finish(Process &process)
{
    Result result;
    result.segments_before = process.segments_before;
    result.ipc_namespace = process.ipc_namespace;
    release_output(process);
    read_outputs(process, result);
    while (collect(-process.pid, process, result)) {
    }
    if (internal::kind_of(process.output).reading == Reading::once_collected &&
        result.out)
        result.written_late =
            read_from(process.reading_end, result.out->size());
    if (process.reading_end != -1)
        close(process.reading_end);
    close(process.err);
    process.pid = process.reading_end = process.err = -1;
    if (built_with_sanitizers())
        internal::set_apart_runtime_warnings(result);
    return result;
}

Result run(const std::string &path, const Options &options)
{
    Process process = start(path, options);
    return finish(process);
}

std::string describe(const Result &result)
{
    std::ostringstream text;
    if (result.out)
        text << "standard output (" << result.out->size() << " bytes):\n"
             << *result.out;
    else
        text << "standard output: not read";
    if (!result.written_late.empty())
        text << "\nwritten to the file after the run ended:\n"
             << result.written_late;
    text << "\nstandard error:\n" << result.err << "\nendings:";
    if (!result.runtime_err.empty())
        text << "\nthe sanitizers' runtime said:\n" << result.runtime_err;
    for (const Ending &ending : result.endings)
        text << " [pid " << ending.pid << " code " << ending.code << " signal "
             << ending.signal << "]";
    if (result.hung)
        text << " (hung, killed)";
    return text.str();
}

} // namespace support
