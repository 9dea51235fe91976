// Starting a program under test, and collecting all that its run printed
// and how each of its processes ended.
#include "support.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <limits.h>
#include <linux/close_range.h>
#include <poll.h>
#include <sched.h>
#include <seccomp.h>
#include <sstream>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <utility>

namespace support {
namespace {

constexpr size_t read_size = 65536;
constexpr int cannot_execute = 127; // the status a shell gives for it

[[noreturn]] void fail(const std::string &what)
{
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

int check(int result, const std::string &what)
{
    if (result == -1)
        fail(what);
    return result;
}

// A test runner may start us with a standard descriptor closed; a pipe
// made then would take its number and be clobbered in the child.
void fill_standard_descriptors()
{
    int fd = 0;
    while ((fd = open("/dev/null", O_RDWR)) >= 0 && fd <= STDERR_FILENO) {
    }
    if (fd > STDERR_FILENO)
        close(fd);
}

int open_terminal(int *slave)
{
    const int master =
        check(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC), "posix_openpt");
    check(grantpt(master), "grantpt");
    check(unlockpt(master), "unlockpt");
    char name[PATH_MAX];
    if (ptsname_r(master, name, sizeof name) != 0)
        fail("ptsname_r");
    *slave = check(open(name, O_RDWR | O_NOCTTY | O_CLOEXEC), name);
    termios raw{};
    check(tcgetattr(*slave, &raw), "tcgetattr");
    cfmakeraw(&raw);
    check(tcsetattr(*slave, TCSANOW, &raw), "tcsetattr");
    return master;
}

// Fills a pipe to the brim, so that the next write to it blocks.
size_t fill_pipe(int fd)
{
    const int flags = check(fcntl(fd, F_GETFL), "F_GETFL");
    check(fcntl(fd, F_SETFL, flags | O_NONBLOCK), "F_SETFL");
    const std::string filler(PIPE_BUF, '#');
    size_t filled = 0;
    ssize_t n = 0;
    while ((n = write(fd, filler.data(), filler.size())) > 0)
        filled += static_cast<size_t>(n);
    if (errno != EAGAIN)
        fail("filling a pipe");
    // The flag belongs to the open file, which the program shares.
    check(fcntl(fd, F_SETFL, flags), "F_SETFL");
    return filled;
}

// Opens what becomes the program's standard output (-1: none), and sets
// what we read it from.
int open_output(Process &process)
{
    int child_out = -1;
    switch (process.output) {
    case Output::pipe:
    case Output::broken_pipe:
    case Output::held_pipe: {
        int ends[2];
        check(pipe2(ends, O_CLOEXEC), "pipe2");
        process.out = ends[0];
        child_out = ends[1];
        if (process.output == Output::broken_pipe) {
            close(process.out);
            process.out = -1;
        }
        if (process.output == Output::held_pipe)
            process.held_bytes = fill_pipe(child_out);
        break;
    }
    case Output::file: {
        const char *dir = getenv("TMPDIR");
        std::string name =
            std::string(dir != nullptr ? dir : "/tmp") + "/run-XXXXXX";
        // One descriptor serves both: the program writes it, we read it.
        child_out = check(mkostemp(name.data(), O_CLOEXEC), "mkostemp");
        process.out = child_out;
        unlink(name.c_str());
        break;
    }
    case Output::terminal:
        process.out = open_terminal(&child_out);
        break;
    case Output::full_device:
        child_out = check(open("/dev/full", O_WRONLY | O_CLOEXEC), "/dev/full");
        break;
    case Output::closed:
        break;
    }
    return child_out;
}

scmp_filter_ctx make_filter(const Options &options)
{
    if (options.failing_calls.empty())
        return nullptr;
    scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ALLOW);
    if (filter == nullptr)
        throw std::runtime_error("seccomp_init failed");
    // A filter sees the calls of the ABIs it names alone. An i386 program,
    // which an x86-64 kernel runs itself, calls through the 32-bit one.
    if (seccomp_arch_native() == SCMP_ARCH_X86_64 &&
        seccomp_arch_add(filter, SCMP_ARCH_X86) != 0) {
        seccomp_release(filter);
        throw std::runtime_error("cannot filter the 32-bit x86 calls");
    }
    const auto action = SCMP_ACT_ERRNO(static_cast<uint32_t>(options.error));
    for (const std::string &name : options.failing_calls) {
        int added = 0;
        if (name == "fork") {
            // The clones that make a process, not a thread: a sanitizer's
            // runtime and an emulator still start their threads. clone3's
            // flags are out of a filter's reach, in memory; reported as
            // missing, it sends glibc back to clone, whose flags are not.
            const scmp_arg_cmp no_shared_memory{0, SCMP_CMP_MASKED_EQ, CLONE_VM,
                                                0};
            added = seccomp_rule_add(filter, action, SCMP_SYS(clone), 1,
                                     no_shared_memory) |
                    seccomp_rule_add(filter, SCMP_ACT_ERRNO(ENOSYS),
                                     SCMP_SYS(clone3), 0);
        } else {
            const int call = seccomp_syscall_resolve_name(name.c_str());
            added = call == __NR_SCMP_ERROR
                        ? -1
                        : seccomp_rule_add(filter, action, call, 0);
        }
        if (added != 0) {
            seccomp_release(filter);
            throw std::runtime_error("cannot make " + name + " fail");
        }
    }
    return filter;
}

std::vector<char *> pointers_to(std::vector<std::string> &words)
{
    std::vector<char *> pointers;
    pointers.reserve(words.size() + 1);
    for (std::string &word : words)
        pointers.push_back(word.data());
    pointers.push_back(nullptr);
    return pointers;
}

// SIGCHLD alone: blocked from the first start(), it stays pending until
// collect() waits for it.
sigset_t child_ended()
{
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGCHLD);
    return signals;
}

// The run outlasted its deadline: it counts as hung, and all of it goes.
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

// Reads standard error, and standard output where it is ours to read, to
// their ends, killing the run if it outlasts its deadline.
void read_outputs(const Process &process, Result &result)
{
    std::vector<pollfd> open_ends{{process.err, POLLIN, 0}};
    if (process.output == Output::pipe || process.output == Output::terminal ||
        process.output == Output::held_pipe)
        open_ends.push_back({process.out, POLLIN, 0});
    while (!open_ends.empty()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            process.deadline - std::chrono::steady_clock::now());
        const int wait =
            result.hung ? -1
                        : static_cast<int>(std::max<long>(left.count(), 0));
        const int ready = poll(open_ends.data(), open_ends.size(), wait);
        if (ready == -1 && errno == EINTR)
            continue;
        check(ready, "poll");
        if (ready == 0) {
            give_up(process, result);
            continue;
        }
        for (auto end = open_ends.begin(); end != open_ends.end();) {
            std::string &text =
                end->fd == process.err ? result.err : result.out;
            if (end->revents == 0 ||
                read_some(end->fd, text, process.output == Output::terminal))
                ++end;
            else
                end = open_ends.erase(end);
        }
    }
    if (process.output == Output::held_pipe)
        result.out.erase(0, process.held_bytes);
}

Ending ending_of(pid_t pid, int status, const rusage &usage)
{
    Ending ending;
    ending.pid = pid;
    ending.peak_kib = usage.ru_maxrss;
    if (WIFEXITED(status))
        ending.code = WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        ending.signal = WTERMSIG(status);
    return ending;
}

// Waits for the started process (`who` its pid) or any process of its
// group (`who` minus the group), killing the group at the deadline.
// Returns false when no such process is left. SIGCHLD is blocked, so an end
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
            seconds.count(),
            std::chrono::duration_cast<std::chrono::nanoseconds>(left - seconds)
                .count()};
        if (sigtimedwait(&signals, nullptr, &timeout) == -1 && errno == EAGAIN)
            give_up(process, result);
    }
}

} // namespace

std::string name_of(Output output)
{
    switch (output) {
    case Output::pipe:
        return "APipe";
    case Output::file:
        return "AFile";
    case Output::terminal:
        return "ATerminal";
    case Output::full_device:
        return "AFullDevice";
    case Output::closed:
        return "AClosedDescriptor";
    case Output::broken_pipe:
        return "ABrokenPipe";
    case Output::held_pipe:
        return "AHeldPipe";
    }
    return "?";
}

void PrintTo(Output output, std::ostream *out)
{
    *out << name_of(output);
}

std::vector<pid_t> Result::pids() const
{
    std::vector<pid_t> all;
    all.reserve(endings.size());
    for (const Ending &ending : endings)
        all.push_back(ending.pid);
    return all;
}

namespace {

// What the started programs get of our environment: nothing but the
// options of the sanitizers, which concern the build under test rather than
// the programs' behaviour.
constexpr const char *passed_variables[] = {"ASAN_OPTIONS", "UBSAN_OPTIONS",
                                            "LSAN_OPTIONS"};

std::vector<std::string> environment_of(const Options &options)
{
    std::vector<std::string> variables{"PATH=/usr/bin:/bin"};
    for (const char *name : passed_variables)
        if (const char *value = getenv(name); value != nullptr)
            variables.push_back(std::string(name) + "=" + value);
    variables.insert(variables.end(), options.environment.begin(),
                     options.environment.end());
    return variables;
}

// Starts words[0] with the rest as its arguments, as `options` say; it
// inherits the descriptor `passed`, if one is given.
Process spawn(std::vector<std::string> words, const Options &options,
              int passed = -1)
{
    fill_standard_descriptors();
    const sigset_t signals = child_ended();
    check(sigprocmask(SIG_BLOCK, &signals, nullptr), "sigprocmask");
    // Orphans of the run come to us, so that every process's end is seen.
    check(prctl(PR_SET_CHILD_SUBREAPER, 1), "PR_SET_CHILD_SUBREAPER");

    Process process;
    process.output = options.output;
    process.segments_before = segment_ids();
    const int child_out = open_output(process);
    int err_ends[2];
    check(pipe2(err_ends, O_CLOEXEC), "pipe2");
    process.err = err_ends[0];
    int report[2]; // carries errno from a failed exec
    check(pipe2(report, O_CLOEXEC), "pipe2");
    const int null =
        check(open("/dev/null", O_RDONLY | O_CLOEXEC), "/dev/null");

    std::vector<std::string> variables = environment_of(options);
    const std::vector<char *> argv = pointers_to(words);
    const std::vector<char *> envp = pointers_to(variables);

    scmp_filter_ctx filter = make_filter(options);
    process.deadline = std::chrono::steady_clock::now() + options.limit;
    const pid_t pid = fork();
    if (pid == 0) {
        // The test process has one thread, so the child may still allocate
        // (seccomp_load does) before the exec.
        setpgid(0, 0);
        // An ignored signal would stay ignored across the exec.
        (void)signal(SIGPIPE, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        close_range(STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC);
        bool ready = dup2(null, STDIN_FILENO) != -1 &&
                     dup2(err_ends[1], STDERR_FILENO) != -1 &&
                     (passed == -1 || fcntl(passed, F_SETFD, 0) != -1);
        if (child_out == -1)
            close(STDOUT_FILENO);
        else
            ready = ready && dup2(child_out, STDOUT_FILENO) != -1;
        if (ready && (filter == nullptr || seccomp_load(filter) == 0))
            execve(argv[0], argv.data(), envp.data());
        const int error = errno;
        // Should even this fail, the exit status still tells.
        [[maybe_unused]] const ssize_t reported =
            write(report[1], &error, sizeof error);
        _exit(cannot_execute);
    }
    const int fork_error = errno;
    if (filter != nullptr)
        seccomp_release(filter);
    close(null);
    close(report[1]);
    close(err_ends[1]);
    if (child_out != -1 && child_out != process.out)
        close(child_out);
    if (pid == -1) {
        errno = fork_error;
        fail("fork");
    }
    setpgid(pid, pid); // whichever of this and the child's call comes first
    process.pid = pid;

    int error = 0;
    const ssize_t n = read(report[0], &error, sizeof error);
    close(report[0]);
    if (n > 0) {
        errno = error;
        fail("cannot start " + words[0]);
    }
    return process;
}

} // namespace

Process::Process(Process &&other) noexcept
    : pid(std::exchange(other.pid, -1)), output(other.output),
      out(std::exchange(other.out, -1)), err(std::exchange(other.err, -1)),
      held_bytes(other.held_bytes), deadline(other.deadline),
      segments_before(std::move(other.segments_before))
{
}

Process::~Process()
{
    if (pid > 0) {
        kill(-pid, SIGKILL);
        while (waitpid(-pid, nullptr, 0) > 0 || errno == EINTR) {
        }
    }
    for (const int fd : {out, err})
        if (fd != -1)
            close(fd);
}

Process start(const std::string &path, const Options &options)
{
    const std::vector<std::string> &launcher = tested().launcher;
    std::vector<std::string> command(options.tracer);
    command.insert(command.end(), launcher.begin(), launcher.end());
    command.push_back(path);
    command.insert(command.end(), options.arguments.begin(),
                   options.arguments.end());
    if (options.preload.empty())
        return spawn(command, options);

    // The loader splits LD_PRELOAD at blanks and colons, so the library is
    // named by a descriptor the program inherits. Through an emulator it is
    // for the emulated program's loader, not the emulator's own: qemu-user
    // passes on what QEMU_SET_ENV sets.
    const int library = check(
        open(options.preload.c_str(), O_RDONLY | O_CLOEXEC), options.preload);
    const bool emulated =
        !launcher.empty() &&
        launcher[0].substr(launcher[0].rfind('/') + 1).starts_with("qemu-");
    Options started(options);
    started.environment.push_back(std::string(emulated ? "QEMU_SET_ENV=" : "") +
                                  "LD_PRELOAD=/proc/self/fd/" +
                                  std::to_string(library));
    try {
        Process process = spawn(command, started, library);
        close(library);
        return process;
    } catch (...) {
        close(library);
        throw;
    }
}

Result run_tool(const std::vector<std::string> &command)
{
    Process process = spawn(command, {});
    return finish(process);
}

Result finish(Process &process)
{
    Result result;
    result.segments_before = process.segments_before;
    read_outputs(process, result);
    collect(process.pid, process, result);
    while (collect(-process.pid, process, result)) {
    }
    if (process.output == Output::file) {
        std::array<char, read_size> chunk{};
        ssize_t n = 0;
        while ((n = pread(process.out, chunk.data(), chunk.size(),
                          static_cast<off_t>(result.out.size()))) > 0)
            result.out.append(chunk.data(), static_cast<size_t>(n));
        check(static_cast<int>(n), "pread");
    }
    if (process.out != -1)
        close(process.out);
    close(process.err);
    process.pid = process.out = process.err = -1;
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
    text << "standard output (" << result.out.size() << " bytes):\n"
         << result.out << "\nstandard error:\n"
         << result.err << "\nendings:";
    for (const Ending &ending : result.endings)
        text << " [pid " << ending.pid << " code " << ending.code << " signal "
             << ending.signal << "]";
    if (result.hung)
        text << " (hung, killed)";
    return text.str();
}

} // namespace support
