#include "support.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <limits.h>
#include <linux/close_range.h>
#include <poll.h>
#include <regex>
#include <sched.h>
#include <seccomp.h>
#include <sstream>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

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

// Every segment /proc/sysvipc/shm lists.
std::vector<Segment> all_segments()
{
    constexpr int octal = 8;
    std::ifstream table("/proc/sysvipc/shm");
    std::string line;
    std::getline(table, line); // the header
    std::vector<Segment> segments;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        Segment segment;
        std::string mode;
        pid_t last = 0;
        fields >> segment.key >> segment.id >> mode >> segment.size >>
            segment.creator >> last >> segment.attachments;
        segment.mode = static_cast<unsigned>(std::stoul(mode, nullptr, octal));
        segments.push_back(segment);
    }
    return segments;
}

std::vector<int> segment_ids()
{
    std::vector<int> ids;
    for (const Segment &segment : all_segments())
        ids.push_back(segment.id);
    return ids;
}

std::vector<Segment> segments_of(const std::vector<pid_t> &pids,
                                 const std::vector<int> &before)
{
    std::vector<Segment> found;
    for (const Segment &segment : all_segments())
        if (std::find(pids.begin(), pids.end(), segment.creator) !=
                pids.end() &&
            std::find(before.begin(), before.end(), segment.id) == before.end())
            found.push_back(segment);
    return found;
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

// Starts words[0] with the rest as its arguments, as `options` say.
Process spawn(std::vector<std::string> words, const Options &options)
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

    std::vector<std::string> variables(options.environment);
    for (char **variable = environ; *variable != nullptr; ++variable)
        variables.emplace_back(*variable);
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
                     dup2(err_ends[1], STDERR_FILENO) != -1;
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
        finish(process);
        errno = error;
        fail("cannot start " + words[0]);
    }
    return process;
}

// The emulator, and its options, that the programs under test need; none
// when they were built for this machine.
std::vector<std::string> launcher()
{
    return LAUNCHER;
}

} // namespace

Process start(const std::string &path, const Options &options)
{
    const std::vector<std::string> emulator = launcher();
    std::vector<std::string> command(options.tracer);
    command.insert(command.end(), emulator.begin(), emulator.end());
    command.push_back(path);
    command.insert(command.end(), options.arguments.begin(),
                   options.arguments.end());
    Options started(options);
    // Through an emulator the library is for the emulated program's loader,
    // not the emulator's own: qemu-user passes on what QEMU_SET_ENV sets.
    if (!options.preload.empty())
        started.environment.push_back(
            (emulator.empty() ? "LD_PRELOAD=" : "QEMU_SET_ENV=LD_PRELOAD=") +
            options.preload);
    return spawn(command, started);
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
    process.out = process.err = -1;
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

std::vector<Segment> segments_of(const Result &result)
{
    return segments_of(result.pids(), result.segments_before);
}

std::vector<Segment> segments_of(const Process &process)
{
    return segments_of({process.pid}, process.segments_before);
}

namespace {

// What a tool of ours prints about a file; it must succeed.
std::string tool_output(const std::string &tool,
                        const std::vector<std::string> &arguments)
{
    std::vector<std::string> command{tool};
    command.insert(command.end(), arguments.begin(), arguments.end());
    Process process = spawn(command, {});
    const Result result = finish(process);
    if (result.endings.empty() || result.endings[0].code != 0)
        throw std::runtime_error(tool + " failed: " + describe(result));
    return result.out;
}

// The first group of every match of `pattern` in `text`.
std::vector<std::string> captures(const std::string &text,
                                  const std::regex &pattern)
{
    std::vector<std::string> found;
    for (std::sregex_iterator match(text.begin(), text.end(), pattern), end;
         match != end; ++match)
        found.push_back((*match)[1]);
    return found;
}

bool has(const std::vector<std::string> &words, const std::string &word)
{
    return std::find(words.begin(), words.end(), word) != words.end();
}

} // namespace

std::vector<std::string> libraries_beyond_libc(const std::string &path)
{
    static const std::regex needed(
        R"(\(NEEDED\)\s+Shared library: \[([^\]]+)\])");
    static const std::regex loader(
        R"(Requesting program interpreter: [^\]]*/([^/\]]+)\])");
    std::vector<std::string> beyond;
    const std::vector<std::string> loaders =
        captures(tool_output(READELF, {"--program-headers", path}), loader);
    for (const std::string &library :
         captures(tool_output(READELF, {"--dynamic", path}), needed))
        if (library != "libc.so.6" && !has(loaders, library))
            beyond.push_back(library);
    return beyond;
}

std::string machine_of(const std::string &path)
{
    static const std::regex machine(R"(Machine:\s+(.*\S))");
    const std::vector<std::string> found =
        captures(tool_output(READELF, {"--file-header", path}), machine);
    return found.empty() ? "" : found[0];
}

std::vector<std::string> imported_functions(const std::string &path)
{
    static const std::regex imported(R"(FUNC +\w+ +\w+ +UND +([^@\s]+))");
    return captures(tool_output(READELF, {"--dyn-syms", "--wide", path}),
                    imported);
}

std::vector<std::string> instructions_of(const std::string &path,
                                         const std::string &function)
{
    static const std::regex instruction(R"(\n +[0-9a-f]+:\t([^\n]*))");
    std::vector<std::string> found =
        captures(tool_output(OBJDUMP, {"--disassemble=" + function,
                                       "--no-show-raw-insn", path}),
                 instruction);
    static const std::regex blanks(R"(\s+)");
    for (std::string &text : found)
        text = std::regex_replace(text, blanks, " ");
    return found;
}

std::vector<std::string> hardening_gaps(const std::string &path)
{
    const std::string dynamic = tool_output(READELF, {"--dynamic", path});
    static const std::regex flag_words(
        R"(\(FLAGS(?:_1)?\)\s+(?:Flags: )?(.*))");
    std::vector<std::string> flags;
    for (const std::string &line : captures(dynamic, flag_words)) {
        std::istringstream words(line);
        for (std::string word; words >> word;)
            flags.push_back(word);
    }
    static const std::regex segment_type(R"(\n +([A-Z_]+) +0x)");
    const std::vector<std::string> segments =
        captures(tool_output(READELF, {"--program-headers", "--wide", path}),
                 segment_type);
    const std::vector<std::string> main = instructions_of(path, "main");
    // Where an indirect branch may land: CET's marker on x86, or on ARM a
    // BTI marker or the return address signing that serves as one.
    const std::string pad = main.empty() ? "" : main[0];
    const bool landing_pad =
        machine_of(path) == "AArch64"
            ? pad.starts_with("paciasp") || pad.starts_with("bti")
            : pad == "endbr64";

    std::vector<std::string> gaps;
    if (!has(flags, "PIE"))
        gaps.emplace_back("not a position-independent executable");
    if (!has(segments, "GNU_RELRO"))
        gaps.emplace_back("no read-only relocations (GNU_RELRO)");
    if (!has(flags, "BIND_NOW") || !has(flags, "NOW"))
        gaps.emplace_back("relocations not bound at start-up (BIND_NOW)");
    if (!landing_pad)
        gaps.emplace_back("main begins with no landing pad but \"" + pad +
                          "\"");
    return gaps;
}

} // namespace support
