// What the processes of a running run are doing, as /proc shows them.
#include "support.h"

#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace support {
namespace {

// The process group of a process, or 0 when it is gone.
pid_t group_of(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line))
        return 0;
    // The name, in parentheses, may hold blanks and parentheses of its own.
    std::istringstream fields(line.substr(line.rfind(')') + 1));
    std::string state;
    pid_t parent = 0;
    pid_t group = 0;
    fields >> state >> parent >> group;
    return fields ? group : 0;
}

} // namespace

std::vector<pid_t> processes_of(const Process &process)
{
    std::vector<pid_t> found;
    for (const auto &entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        pid_t pid = 0;
        const auto [end, error] =
            std::from_chars(name.data(), name.data() + name.size(), pid);
        if (error == std::errc() && end == name.data() + name.size() &&
            group_of(pid) == process.pid)
            found.push_back(pid);
    }
    return found;
}

// /proc/<pid>/syscall names the call a process sleeps in, then its
// arguments; "running" or "-1 ..." when it sleeps in none. Standard output
// is the first argument of every call a program makes on it.
bool waits_on_output(pid_t pid)
{
    std::ifstream call("/proc/" + std::to_string(pid) + "/syscall");
    std::string number;
    std::string first;
    call >> number >> first;
    return call && number != "running" && number != "-1" && first == "0x1";
}

bool all_wait_on_output(const Process &process, size_t count)
{
    for (;;) {
        const std::vector<pid_t> pids = processes_of(process);
        bool waiting = pids.size() == count;
        for (const pid_t pid : pids)
            waiting = waiting && waits_on_output(pid);
        if (waiting)
            return true;
        if (std::chrono::steady_clock::now() > process.deadline)
            return false;
        std::this_thread::yield();
    }
}

} // namespace support
