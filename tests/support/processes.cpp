// What the processes of a running run are doing, as /proc shows them.
#include "support.h"

#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace support {
namespace {

// A process as /proc/<pid>/stat shows it; none when it is gone.
struct Stat {
    char state = '?'; // R running, S sleeping, T stopped, Z a zombie, ...
    pid_t parent = 0;
    pid_t group = 0;
};

std::optional<Stat> stat_of(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line))
        return std::nullopt;
    // The name, in parentheses, may hold blanks and parentheses of its own.
    std::istringstream fields(line.substr(line.rfind(')') + 1));
    Stat read;
    fields >> read.state >> read.parent >> read.group;
    if (!fields)
        return std::nullopt;
    return read;
}

// The first word of a file of /proc/<pid>, or nothing.
std::string first_word(pid_t pid, const std::string &file)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
    std::string word;
    in >> word;
    return word;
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
        if (error != std::errc() || end != name.data() + name.size())
            continue;
        const std::optional<Stat> stat = stat_of(pid);
        if (stat && stat->group == process.pid)
            found.push_back(pid);
    }
    return found;
}

pid_t parent_of(pid_t pid)
{
    const std::optional<Stat> stat = stat_of(pid);
    return stat ? stat->parent : 0;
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

// The kernel function a process sleeps in is the same for every
// architecture's wait calls, emulated ones too.
bool waits_for_a_child(pid_t pid)
{
    return first_word(pid, "wchan") == "do_wait";
}

bool has_stopped(pid_t pid)
{
    const std::optional<Stat> stat = stat_of(pid);
    return stat && stat->state == 'T';
}

bool has_ended(pid_t pid)
{
    const std::optional<Stat> stat = stat_of(pid);
    return !stat || stat->state == 'Z';
}

bool wait_until(const Process &process, const std::function<bool()> &holds)
{
    while (!holds()) {
        if (std::chrono::steady_clock::now() > process.deadline)
            return false;
        std::this_thread::yield();
    }
    return true;
}

bool held_on_output(const Process &process, size_t count)
{
    return wait_until(process, [&] {
        size_t waiting = 0;
        for (const pid_t pid : processes_of(process))
            waiting += waits_on_output(pid) ? 1 : 0;
        return waiting == count;
    });
}

} // namespace support
