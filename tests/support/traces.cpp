// Runs under strace, each process's trace in a file of its own, read back.
#include "support.h"

#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace support {

std::vector<pid_t> TracedRun::pids() const
{
    std::vector<pid_t> all;
    all.reserve(processes.size());
    for (const TracedProcess &process : processes)
        all.push_back(process.pid);
    return all;
}

// The options are taken by value, so the prefix added here stays out of the caller's copy. The
// traces are read into memory before the folder goes out of scope.
TracedRun run_traced(const std::string &path, Options options,
                     const std::string &calls,
                     const std::vector<std::string> &more)
{
    const TemporaryFolder folder("trace");
    // Each process's trace goes to a file named for its pid, apart from
    // what the program says on standard error.
    // It runs under whatever the options already start the program under.
    options.command_prefix.insert(
        options.command_prefix.end(),
        {STRACE, "-ff", "-qq", "-o", folder.path + "/trace", "-e",
         "trace=execve," + calls, "-e", "signal=none", "-s", "8192"});
    // These follow strace's own options and precede the program, so they can add further options
    // for strace.
    options.command_prefix.insert(options.command_prefix.end(), more.begin(),
                                  more.end());
    TracedRun traced{.result = run(path, options)};
    size_t started = 0;
    // Directory order is unspecified, so the processes need not come in the order they started.
    for (const auto &file : std::filesystem::directory_iterator(folder.path)) {
        std::ifstream trace(file.path());
        if (!trace)
            throw std::runtime_error("cannot read " + file.path().string());
        // With -ff, strace appends the pid to the output name: "trace.1234" has the extension
        // ".1234", which gives 1234.
        TracedProcess process{
            .pid = std::stoi(file.path().extension().string().substr(1))};
        for (std::string line; std::getline(trace, line);) {
            // Later execs in the same trace don't raise the count, which is of processes and not
            // of calls.
            if (line.starts_with("execve(") && !process.started) {
                process.started = true;
                ++started;
            }
            process.calls.push_back(line);
        }
        traced.processes.push_back(process);
    }
    // A child that only forks has no execve line and isn't counted. Zero means no exec was traced;
    // two means another process made one as well.
    if (started != 1)
        throw std::runtime_error(
            std::to_string(started) +
            " traces hold the exec, not one: " + describe(traced.result));
    return traced;
}

// The added parenthesis keeps "open" from also matching "openat(".
std::vector<std::string> calls_to(const std::string &name,
                                  const TracedRun &traced)
{
    std::vector<std::string> calls;
    for (const TracedProcess &process : traced.processes)
        for (const std::string &call : process.calls)
            if (call.starts_with(name + "("))
                calls.push_back(call);
    return calls;
}

// The line `write(1, "hi\n", 3) = 3` gives the text as strace escaped it, then the size asked for
// and the size written. A failed write returns -1, which the pattern doesn't match, so it is left
// out.
std::vector<Write> writes_to(int fd, const TracedProcess &process)
{
    const std::string write_call = "write\\(" + std::to_string(fd) +
                                   R"rx(, "(.*)", ([0-9]+)\) += ([0-9]+))rx";
    std::vector<Write> writes;
    for (const std::string &call : process.calls)
        if (const Groups made = match(call, write_call); !made.empty())
            writes.push_back(
                {made[1], std::stoul(made[2]), std::stoul(made[3])});
    return writes;
}

} // namespace support
