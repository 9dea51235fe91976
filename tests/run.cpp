// Starting a program under test, and collecting all that its run printed
// and how each of its processes ended.
#include "support.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <limits.h>
#include <memory>
#include <poll.h>
#include <sched.h>
#include <seccomp.h>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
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

// Opens a raw pseudo-terminal: returns its master, and sets `slave`.
int open_terminal(Descriptor &slave)
{
    Descriptor master(
        check(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC), "posix_openpt"));
    check(grantpt(master.fd), "grantpt");
    check(unlockpt(master.fd), "unlockpt");
    char name[PATH_MAX];
    if (ptsname_r(master.fd, name, sizeof name) != 0)
        fail("ptsname_r");
    slave.fd = check(open(name, O_RDWR | O_NOCTTY | O_CLOEXEC), name);
    termios raw{};
    check(tcgetattr(slave.fd, &raw), "tcgetattr");
    cfmakeraw(&raw);
    check(tcsetattr(slave.fd, TCSANOW, &raw), "tcsetattr");
    return std::exchange(master.fd, -1);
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

// Opens what becomes the program's standard output (none: closed), and
// sets what we read it from.
Descriptor open_output(Process &process)
{
    Descriptor child_out;
    switch (process.output) {
    case Output::pipe:
    case Output::broken_pipe:
    case Output::full_pipe: {
        int ends[2];
        check(pipe2(ends, O_CLOEXEC), "pipe2");
        process.reading_end = ends[0];
        child_out.fd = ends[1];
        if (process.output == Output::broken_pipe)
            (void)close(std::exchange(process.reading_end, -1));
        if (process.output == Output::full_pipe)
            process.filler_bytes = fill_pipe(child_out.fd);
        break;
    }
    case Output::file: {
        std::string name = temporary_directory() + "/run-XXXXXX";
        child_out.fd = check(mkostemp(name.data(), O_CLOEXEC),
                             "cannot make a file like " + name);
        (void)unlink(name.c_str()); // gone however the run ends
        // The program writes the file, we read it back from the same offset.
        process.reading_end =
            check(fcntl(child_out.fd, F_DUPFD_CLOEXEC, 0), "dup");
        break;
    }
    case Output::terminal:
        process.reading_end = open_terminal(child_out);
        break;
    case Output::stopped_terminal:
        process.reading_end = open_terminal(child_out);
        check(tcflow(child_out.fd, TCOOFF), "TCOOFF");
        process.held_terminal =
            check(fcntl(child_out.fd, F_DUPFD_CLOEXEC, 0), "dup");
        break;
    case Output::hung_up_terminal:
        // Closing the master hangs the terminal up; the slave stays open.
        (void)close(open_terminal(child_out));
        break;
    case Output::full_device:
        child_out.fd =
            check(open("/dev/full", O_WRONLY | O_CLOEXEC), "/dev/full");
        break;
    case Output::closed:
        break;
    }
    return child_out;
}

// The comparisons that "(1,*,<32)" makes of a call's arguments: the first
// equal to 1, the third less than 32 (or, with ">", greater); a star leaves
// an argument free.
std::vector<scmp_arg_cmp> comparisons(const std::string &arguments)
{
    std::vector<scmp_arg_cmp> made;
    std::istringstream each(arguments.substr(1, arguments.size() - 2));
    unsigned index = 0;
    for (std::string argument; std::getline(each, argument, ','); ++index) {
        if (argument == "*")
            continue;
        scmp_compare compare = SCMP_CMP_EQ;
        if (argument.starts_with('<'))
            compare = SCMP_CMP_LT;
        if (argument.starts_with('>'))
            compare = SCMP_CMP_GT;
        const size_t digits = compare == SCMP_CMP_EQ ? 0 : 1;
        made.push_back(
            {index, compare, std::stoull(argument.substr(digits)), 0});
    }
    return made;
}

struct FilterRelease {
    void operator()(scmp_filter_ctx filter) const
    {
        seccomp_release(filter);
    }
};
using Filter = std::unique_ptr<void, FilterRelease>;

Filter make_filter(const Options &options)
{
    if (options.failing_calls.empty())
        return nullptr;
    Filter filter(seccomp_init(SCMP_ACT_ALLOW));
    if (filter == nullptr)
        throw std::runtime_error("seccomp_init failed");
    // A filter sees the calls of the ABIs it names alone. An i386 program,
    // which an x86-64 kernel runs itself, calls through the 32-bit one.
    if (seccomp_arch_native() == SCMP_ARCH_X86_64 &&
        seccomp_arch_add(filter.get(), SCMP_ARCH_X86) != 0)
        throw std::runtime_error("cannot filter the 32-bit x86 calls");
    const auto action = SCMP_ACT_ERRNO(static_cast<uint32_t>(options.error));
    for (const std::string &name : options.failing_calls) {
        int added = 0;
        if (name == "fork") {
            // Only the clones that make a process fail, so that a
            // sanitizer's runtime and an emulator still start threads. A
            // filter cannot read clone3's flags, which are in memory, so
            // clone3 reports ENOSYS and glibc falls back to clone, whose
            // flags are an argument.
            const scmp_arg_cmp no_shared_memory{0, SCMP_CMP_MASKED_EQ, CLONE_VM,
                                                0};
            added = seccomp_rule_add(filter.get(), action, SCMP_SYS(clone), 1,
                                     no_shared_memory) |
                    seccomp_rule_add(filter.get(), SCMP_ACT_ERRNO(ENOSYS),
                                     SCMP_SYS(clone3), 0);
        } else {
            const size_t open = name.find('(');
            const int call =
                seccomp_syscall_resolve_name(name.substr(0, open).c_str());
            const std::vector<scmp_arg_cmp> narrowed =
                open == std::string::npos ? std::vector<scmp_arg_cmp>{}
                                          : comparisons(name.substr(open));
            added = call == __NR_SCMP_ERROR
                        ? -1
                        : seccomp_rule_add_array(
                              filter.get(), action, call,
                              static_cast<unsigned>(narrowed.size()),
                              narrowed.data());
        }
        if (added != 0)
            throw std::runtime_error("cannot make " + name + " fail");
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

// The set of SIGCHLD alone. start() blocks it, so that it stays pending
// until collect() waits for it.
sigset_t child_ended()
{
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGCHLD);
    return signals;
}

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
    if (process.output == Output::file)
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
    const bool terminal = process.output == Output::terminal ||
                          process.output == Output::stopped_terminal;
    return read_some(fd, fd == process.err ? result.err : out, terminal);
}

// Reads standard error, and standard output where it is ours to read, to
// their ends, killing the run if it outlasts its deadline. The started
// process is collected as soon as it ends, which may be before or after.
void read_outputs(Process &process, Result &result)
{
    std::vector<pollfd> waited{{process.err, POLLIN, 0},
                               {process.ended, POLLIN, 0}};
    const bool read_here = process.output == Output::pipe ||
                           process.output == Output::full_pipe ||
                           process.output == Output::terminal ||
                           process.output == Output::stopped_terminal;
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
    if (process.output == Output::full_pipe)
        out.erase(0, process.filler_bytes);
    if (read_here)
        result.out = std::move(out);
}

// A sanitized build's runtime may warn on standard error, as the leak
// checker does when a failing fork keeps it from starting. Its lines, which
// begin "==<pid>==WARNING: " for a process of the run, are set apart from
// what the program itself wrote.
constexpr bool sanitized = SANITIZED;

void set_apart_runtime_warnings(Result &result)
{

    const std::vector<pid_t> pids = result.pids();
    std::string own;
    for (size_t begin = 0; begin < result.err.size();) {
        const size_t end =
            std::min(result.err.find('\n', begin), result.err.size() - 1) + 1;
        const std::string line = result.err.substr(begin, end - begin);
        const Groups warning = match(line, R"(==([0-9]+)==WARNING: .*\n?)");
        if (!warning.empty() &&
            std::ranges::find(pids, std::stoi(warning[1])) != pids.end())
            result.runtime_err += line;
        else
            own += line;
        begin = end;
    }
    result.err = own;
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
    case Output::full_pipe:
        return "AFullPipe";
    case Output::stopped_terminal:
        return "AStoppedTerminal";
    case Output::hung_up_terminal:
        return "AHungUpTerminal";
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
    // The leak checker cannot work in a process that strace or gdb traces:
    // it would fail the program's end.
    for (std::string &variable : variables)
        if (!options.tracer.empty() && variable.starts_with("ASAN_OPTIONS="))
            variable += ":detect_leaks=0";
    variables.insert(variables.end(), options.environment.begin(),
                     options.environment.end());
    return variables;
}

// Marks every descriptor beyond the standard three to close at the exec,
// whatever the test runner left open. close_range's flag for it needs
// Linux 5.11 and glibc 2.34; /proc/self/fd serves on every system.
bool close_others_at_exec()
{
    DIR *const open_fds = opendir("/proc/self/fd");
    if (open_fds == nullptr)
        return false;
    bool marked = true;
    for (const dirent *entry = nullptr;
         (entry = readdir(open_fds)) != nullptr;) {
        const std::string_view name(entry->d_name);
        int fd = -1;
        (void)std::from_chars(name.data(), name.data() + name.size(), fd);
        if (fd > STDERR_FILENO && fd != dirfd(open_fds))
            marked = fcntl(fd, F_SETFD, FD_CLOEXEC) != -1 && marked;
    }
    return closedir(open_fds) == 0 && marked;
}

// Limits this process, and those it starts, to the first CPU it may use.
bool pin_to_one_cpu()
{
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    if (sched_getaffinity(0, sizeof cpus, &cpus) == -1)
        return false;
    int first = 0;
    while (first < CPU_SETSIZE && !CPU_ISSET(first, &cpus))
        ++first;
    CPU_ZERO(&cpus);
    CPU_SET(first, &cpus);
    return sched_setaffinity(0, sizeof cpus, &cpus) == 0;
}

// Lets core files grow as large as the hard limit allows.
bool allow_core_files()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_CORE, &limit) == -1)
        return false;
    limit.rlim_cur = limit.rlim_max;
    return setrlimit(RLIMIT_CORE, &limit) == 0;
}

// Starts words[0] with the rest as its arguments, as `options` say; it
// inherits the descriptor `passed`, if one is given. Whatever fails on the
// way, every descriptor but those the Process holds is closed again.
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
    process.ipc_namespace_of = options.ipc_namespace_of;
    process.segments_before = segment_ids(options.ipc_namespace_of);
    Descriptor child_out = open_output(process);
    int ends[2];
    check(pipe2(ends, O_CLOEXEC), "pipe2");
    process.err = ends[0];
    Descriptor child_err(ends[1]);
    check(pipe2(ends, O_CLOEXEC), "pipe2"); // carries errno from a failed exec
    const Descriptor report_reader(ends[0]);
    Descriptor report_writer(ends[1]);
    const Descriptor null(
        check(open("/dev/null", O_RDONLY | O_CLOEXEC), "/dev/null"));

    std::vector<std::string> variables = environment_of(options);
    const std::vector<char *> argv = pointers_to(words);
    const std::vector<char *> envp = pointers_to(variables);

    const Filter filter = make_filter(options);
    process.deadline = std::chrono::steady_clock::now() + options.limit;
    const pid_t pid = fork();
    if (pid == 0) {
        // The test process has one thread, so the child may still allocate
        // (opendir and seccomp_load do) before the exec. A session is a
        // process group of its own too.
        bool ready =
            options.session_leader
                ? setsid() != -1 && ioctl(child_out.fd, TIOCSCTTY, 0) != -1
                : setpgid(0, 0) != -1;
        // An ignored signal would stay ignored across the exec.
        (void)signal(SIGPIPE, SIG_DFL);
        for (const int ignored : options.ignored_signals)
            (void)signal(ignored, SIG_IGN);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        ready = ready && close_others_at_exec() &&
                dup2(null.fd, STDIN_FILENO) != -1 &&
                dup2(child_err.fd, STDERR_FILENO) != -1 &&
                (passed == -1 || fcntl(passed, F_SETFD, 0) != -1) &&
                (!options.one_cpu || pin_to_one_cpu()) &&
                (!options.dumps_core || allow_core_files()) &&
                (options.directory.empty() ||
                 chdir(options.directory.c_str()) != -1);
        if (child_out.fd == -1)
            close(STDOUT_FILENO);
        else
            ready = ready && dup2(child_out.fd, STDOUT_FILENO) != -1;
        if (ready && (filter == nullptr || seccomp_load(filter.get()) == 0))
            execve(argv[0], argv.data(), envp.data());
        const int error = errno;
        // Should even this fail, the exit status still tells.
        [[maybe_unused]] const ssize_t reported =
            write(report_writer.fd, &error, sizeof error);
        _exit(cannot_execute);
    }
    if (pid == -1)
        fail("fork");
    // Whichever of this and the child's call comes first. A process that is
    // a group's leader already cannot make a session.
    if (!options.session_leader)
        setpgid(pid, pid);
    process.pid = pid;
    process.ended =
        check(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)), "pidfd_open");
    // Only the child may hold these, or the reads below would never end.
    child_out.reset();
    child_err.reset();
    report_writer.reset();

    int error = 0;
    const ssize_t n = read(report_reader.fd, &error, sizeof error);
    if (n > 0) {
        errno = error;
        fail("cannot start " + words[0]);
    }
    return process;
}

} // namespace

Process::Process(Process &&other) noexcept
    : pid(std::exchange(other.pid, -1)), ended(std::exchange(other.ended, -1)),
      output(other.output), reading_end(std::exchange(other.reading_end, -1)),
      err(std::exchange(other.err, -1)), filler_bytes(other.filler_bytes),
      held_terminal(std::exchange(other.held_terminal, -1)),
      deadline(other.deadline),
      segments_before(std::move(other.segments_before)),
      ipc_namespace_of(other.ipc_namespace_of)
{
}

Process::~Process()
{
    if (pid > 0) {
        kill(-pid, SIGKILL);
        while (waitpid(-pid, nullptr, 0) > 0 || errno == EINTR) {
        }
    }
    for (const int fd : {ended, reading_end, err, held_terminal})
        if (fd != -1)
            close(fd);
}

Process start(const std::string &path, const Options &options)
{
    const std::vector<std::string> &launcher = under_test().launcher;
    std::vector<std::string> command;
    if (options.ipc_namespace_of != 0) {
        command = {NSENTER, "--target",
                   std::to_string(options.ipc_namespace_of)};
        if (geteuid() != 0)
            command.emplace_back("--user");
        command.emplace_back("--ipc");
    }
    command.insert(command.end(), options.tracer.begin(), options.tracer.end());
    command.insert(command.end(), launcher.begin(), launcher.end());
    command.push_back(path);
    command.insert(command.end(), options.arguments.begin(),
                   options.arguments.end());
    if (options.preload.empty())
        return spawn(command, options);

    // The loader splits LD_PRELOAD at blanks and colons, so the library is
    // passed as a descriptor the program inherits, whose name has neither.
    // Under an emulator the variable is for the emulated program's loader,
    // not the emulator's: qemu-user sets it there from QEMU_SET_ENV.
    const Descriptor library(check(
        open(options.preload.c_str(), O_RDONLY | O_CLOEXEC), options.preload));
    Options started(options);
    started.environment.push_back(
        std::string(under_test().emulated ? "QEMU_SET_ENV=" : "") +
        "LD_PRELOAD=/proc/self/fd/" + std::to_string(library.fd));
    return spawn(command, started, library.fd);
}

Result run_tool(const std::vector<std::string> &command)
{
    Process process = spawn(command, {});
    return finish(process);
}

Process start_tool(const std::vector<std::string> &command)
{
    return spawn(command, {});
}

bool built_with_sanitizers()
{
    return sanitized;
}

std::optional<IpcNamespace> IpcNamespace::make(std::string &why)
{
    std::vector<std::string> command{UNSHARE};
    if (geteuid() != 0)
        command.insert(command.end(), {"--user", "--map-root-user"});
    command.insert(command.end(), {"--ipc", "sleep", "infinity"});
    IpcNamespace made{.keeper = start_tool(command)};
    // It is in the namespace once it sleeps there.
    const auto ipc_of = [](pid_t pid) {
        std::error_code no_such;
        return std::filesystem::read_symlink(
                   "/proc/" + std::to_string(pid) + "/ns/ipc", no_such)
            .string();
    };
    const auto program_of = [](pid_t pid) {
        std::error_code no_such;
        return std::filesystem::read_symlink(
                   "/proc/" + std::to_string(pid) + "/exe", no_such)
            .filename()
            .string();
    };
    const std::string ours = ipc_of(getpid());
    if (wait_until(made.keeper,
                   [&] {
                       return has_ended(made.pid()) ||
                              (program_of(made.pid()) == "sleep" &&
                               ipc_of(made.pid()) != ours);
                   }) &&
        !has_ended(made.pid()))
        return made;
    why = "no IPC namespace can be made here: " + describe(finish(made.keeper));
    return std::nullopt;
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
    result.ipc_namespace_of = process.ipc_namespace_of;
    release_output(process);
    read_outputs(process, result);
    while (collect(-process.pid, process, result)) {
    }
    if (process.output == Output::file && result.out)
        result.written_late =
            read_from(process.reading_end, result.out->size());
    if (process.reading_end != -1)
        close(process.reading_end);
    close(process.err);
    process.pid = process.reading_end = process.err = -1;
    if (sanitized)
        set_apart_runtime_warnings(result);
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
