// Starting a run: the program's command, environment, descriptors and
// limits, the fork and exec; and the IPC namespace a run may start in.
#include "run.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <sched.h>
#include <string_view>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>

namespace support {
namespace internal {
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
        if (!options.command_prefix.empty() &&
            variable.starts_with("ASAN_OPTIONS="))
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

// An ignored or blocked signal would stay so across the exec: every one is
// at its default and unblocked, as a caller that ignores and blocks none
// leaves them, whatever the test runner left (autopkgtest ignores SIGINT),
// but those the options name.
void leave_signals_as_the_caller_does(const Options &options)
{
    for (int number = 1; number < NSIG; ++number)
        (void)signal(number, SIG_DFL);
    for (const int ignored : options.ignored_signals)
        (void)signal(ignored, SIG_IGN);
    sigset_t blocked;
    sigemptyset(&blocked);
    for (const int number : options.blocked_signals)
        sigaddset(&blocked, number);
    sigprocmask(SIG_SETMASK, &blocked, nullptr);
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

// Lets core files grow as large as the hard limit allows, that limit
// lowered first where `hard_limit` is not 0.
bool allow_core_files(rlim_t hard_limit)
{
    rlimit limit{};
    if (getrlimit(RLIMIT_CORE, &limit) == -1)
        return false;
    if (hard_limit != 0)
        limit.rlim_max = std::min(limit.rlim_max, hard_limit);
    limit.rlim_cur = limit.rlim_max;
    return setrlimit(RLIMIT_CORE, &limit) == 0;
}

// Limits the size of a file a process may write, as `ulimit -f` does.
bool limit_file_size(rlim_t bytes)
{
    rlimit limit{};
    if (getrlimit(RLIMIT_FSIZE, &limit) == -1)
        return false;
    limit.rlim_cur = std::min(limit.rlim_max, bytes);
    return setrlimit(RLIMIT_FSIZE, &limit) == 0;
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

} // namespace

Process spawn(std::vector<std::string> words, const Options &options,
              int passed)
{
    fill_standard_descriptors();
    const sigset_t signals = child_ended();
    check(sigprocmask(SIG_BLOCK, &signals, nullptr), "sigprocmask");
    // Orphans of the run come to us, so that every process's end is seen.
    check(prctl(PR_SET_CHILD_SUBREAPER, 1), "PR_SET_CHILD_SUBREAPER");

    Process process;
    process.output = options.output;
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
    process.deadline = std::chrono::steady_clock::now() + run_limit;
    const pid_t pid = fork();
    if (pid == 0) {
        // The test process has one thread, so the child may still allocate
        // (opendir and seccomp_load do) before the exec. A session is a
        // process group of its own too.
        bool ready =
            options.session_leader
                ? setsid() != -1 && ioctl(child_out.fd, TIOCSCTTY, 0) != -1
                : setpgid(0, 0) != -1;
        leave_signals_as_the_caller_does(options);
        ready = ready && close_others_at_exec() &&
                dup2(null.fd, STDIN_FILENO) != -1 &&
                dup2(child_err.fd, STDERR_FILENO) != -1 &&
                (passed == -1 || fcntl(passed, F_SETFD, 0) != -1) &&
                (!options.one_cpu || pin_to_one_cpu()) &&
                (!options.dumps_core ||
                 allow_core_files(options.core_hard_limit)) &&
                (!options.file_size_limit ||
                 limit_file_size(*options.file_size_limit)) &&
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

} // namespace internal

std::optional<Options> under_stdbuf(const std::string &asked, Options options)
{
    if (under_test().stdbuf.empty())
        return std::nullopt;
    options.preload = under_test().stdbuf;
    options.environment.push_back("_STDBUF_O=" + asked);
    return options;
}

using internal::check;
using internal::Descriptor;
using internal::spawn;

Process::Process(Process &&other) noexcept
    : pid(std::exchange(other.pid, -1)), ended(std::exchange(other.ended, -1)),
      output(other.output), reading_end(std::exchange(other.reading_end, -1)),
      err(std::exchange(other.err, -1)),
      held_terminal(std::exchange(other.held_terminal, -1)),
      deadline(other.deadline),
      segments_before(std::move(other.segments_before)),
      ipc_namespace(std::move(other.ipc_namespace))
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

namespace {

// Spawns the command, and hands it the library to preload, if any. The
// loader splits LD_PRELOAD at blanks and colons, so the library is passed
// as a descriptor the program inherits, whose name has neither. Under an
// emulator the variable is for the emulated program's loader, not the
// emulator's: qemu-user sets it there from QEMU_SET_ENV.
Process spawn_preloading(const std::vector<std::string> &command,
                         const Options &options)
{
    if (options.preload.empty())
        return spawn(command, options);
    const Descriptor library(check(
        open(options.preload.c_str(), O_RDONLY | O_CLOEXEC), options.preload));
    Options started(options);
    started.environment.push_back(
        std::string(under_test().emulated ? "QEMU_SET_ENV=" : "") +
        "LD_PRELOAD=/proc/self/fd/" + std::to_string(library.fd));
    return spawn(command, started, library.fd);
}

} // namespace

Process start(const std::string &path, const Options &options)
{
    const std::vector<std::string> &launcher = under_test().launcher;
    std::vector<std::string> command;
    const pid_t keeper =
        options.ipc_namespace ? options.ipc_namespace->pid() : 0;
    if (keeper != 0)
        command = internal::entering_ipc_namespace_of(keeper);
    command.insert(command.end(), options.command_prefix.begin(),
                   options.command_prefix.end());
    command.insert(command.end(), launcher.begin(), launcher.end());
    command.push_back(path);
    command.insert(command.end(), options.arguments.begin(),
                   options.arguments.end());
    // The census before the run, where it may make a segment.
    std::optional<std::vector<int>> before;
    if (options.counts_segments)
        before = internal::segment_ids_of(keeper);
    Process process = spawn_preloading(command, options);
    process.segments_before = std::move(before);
    process.ipc_namespace = options.ipc_namespace;
    return process;
}

Process start_tool(const std::vector<std::string> &command)
{
    return spawn(command, {});
}

std::shared_ptr<const IpcNamespace> IpcNamespace::make(std::string &why)
{
    std::vector<std::string> command{UNSHARE};
    if (geteuid() != 0)
        command.insert(command.end(), {"--user", "--map-root-user"});
    command.insert(command.end(), {"--ipc", "sleep", "infinity"});
    auto made = std::make_shared<IpcNamespace>(
        IpcNamespace{.keeper = start_tool(command)});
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
    if (wait_until(made->keeper,
                   [&] {
                       return has_ended(made->pid()) ||
                              (program_of(made->pid()) == "sleep" &&
                               ipc_of(made->pid()) != ours);
                   }) &&
        !has_ended(made->pid()))
        return made;
    const Result ended = finish(made->keeper);
    why = "no IPC namespace can be made here: " +
          (ended.err.empty() ? describe(ended) : ended.err);
    return nullptr;
}

namespace internal {

std::vector<std::string> entering_ipc_namespace_of(pid_t pid)
{
    std::vector<std::string> words{NSENTER, "--target", std::to_string(pid)};
    if (geteuid() != 0)
        words.insert(words.end(), {"--user", "--preserve-credentials"});
    words.emplace_back("--ipc");
    return words;
}

} // namespace internal

} // namespace support
