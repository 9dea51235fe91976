// The census of System V shared memory segments, as /proc/sysvipc/shm lists
// them, and the segments a run made.
#include "run.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/shm.h>
#include <unistd.h>

namespace support {
namespace {

// Reads the kernel's table of shared memory segments as text, parses it into Segment records and
// picks out those a run created. The order matters: spawn() notes segment_ids() before it forks,
// and segments_of() later takes a second census and drops the ids already noted. Both censuses
// must come from the same IPC namespace, so its process id travels with the run and with each
// segment.
constexpr const char *census = "/proc/sysvipc/shm";

[[noreturn]] void unreadable(const std::string &why)
{
    throw std::runtime_error(std::string("no census of the segments: ") +
                             census + " " + why);
}

// The census of this IPC namespace, or of that of the process given, which
// only a process in it can read.
std::string census_text(pid_t ipc_namespace_of)
{
    if (ipc_namespace_of == 0) {
        std::ifstream table(census);
        if (!table.is_open())
            unreadable("cannot be read");
        std::ostringstream text;
        text << table.rdbuf();
        if (table.bad())
            unreadable("cannot be read to its end");
        return text.str();
    }
    std::vector<std::string> command =
        internal::entering_ipc_namespace_of(ipc_namespace_of);
    command.insert(command.end(), {"cat", census});
    const Result read = run_tool(command);
    if (!read.out || read.endings.empty() || read.endings[0].code != 0)
        unreadable("cannot be read in the namespace of process " +
                   std::to_string(ipc_namespace_of) + ": " + read.err);
    return *read.out;
}

// Every segment the census lists. A census that cannot be read, or a line
// that cannot be parsed, is no evidence of what is left: it throws.
std::vector<Segment> all_segments(pid_t ipc_namespace_of)
{
    constexpr int octal = 8;
    std::istringstream table(census_text(ipc_namespace_of));
    std::string line;
    if (!std::getline(table, line))
        unreadable("is empty");
    // The fields below are read by position, so a table with other leading columns must stop here.
    if (!line.starts_with("       key      shmid perms"))
        unreadable("begins \"" + line + "\", not with its header");
    std::vector<Segment> segments;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        Segment segment{.ipc_namespace_of = ipc_namespace_of};
        std::string mode;
        pid_t last = 0;
        // The last process to attach or detach is read only to reach the attachment count after
        // it.
        fields >> segment.key >> segment.id >> mode >> segment.size >>
            segment.creator >> last >> segment.attachments;
        size_t parsed = 0;
        try {
            // The mode is octal: "1600" becomes 896, which is SHM_DEST (512) plus 0600 (384). Text
            // without a leading octal digit, or too large a number, throws a logic_error.
            segment.mode =
                static_cast<unsigned>(std::stoul(mode, &parsed, octal));
        } catch (const std::logic_error &) {
            parsed = 0;
        }
        // A partly parsed mode is refused too: "0689" stops at the 8, with 2 of 4 characters used.
        if (fields.fail() || parsed == 0 || parsed != mode.size())
            unreadable("holds a line it cannot parse: \"" + line + "\"");
        segments.push_back(segment);
    }
    return segments;
}

// The segments there are now that were not before; of ours, those that
// one of `pids` created alone.
std::vector<Segment>
segments_of(const std::vector<pid_t> &pids,
            const std::optional<std::vector<int>> &before,
            const std::shared_ptr<const IpcNamespace> &ipc_namespace)
{
    if (!before)
        throw std::logic_error("no census of the segments was taken before "
                               "the run: start it with counts_segments");
    std::vector<Segment> found;
    for (const Segment &segment :
         all_segments(ipc_namespace ? ipc_namespace->pid() : 0))
        if ((ipc_namespace || std::find(pids.begin(), pids.end(),
                                        segment.creator) != pids.end()) &&
            std::find(before->begin(), before->end(), segment.id) ==
                before->end())
            found.push_back(segment);
    return found;
}

} // namespace

std::vector<int> internal::segment_ids_of(pid_t ipc_namespace_of)
{
    std::vector<int> ids;
    for (const Segment &segment : all_segments(ipc_namespace_of))
        ids.push_back(segment.id);
    return ids;
}

std::vector<int> segment_ids()
{
    return internal::segment_ids_of(0);
}

void remove_segments(const std::vector<Segment> &segments)
{
    // An id means something only within its namespace: shmctl here with another's id could remove
    // an unrelated segment.
    for (const Segment &segment : segments)
        if (segment.ipc_namespace_of == 0)
            (void)shmctl(segment.id, IPC_RMID, nullptr);
}

std::vector<Segment> segments_of(const Result &result,
                                 const std::vector<pid_t> &traced)
{
    std::vector<pid_t> pids = result.pids();
    pids.insert(pids.end(), traced.begin(), traced.end());
    return segments_of(pids, result.segments_before, result.ipc_namespace);
}

std::vector<Segment> segments_of(const Process &process)
{
    return segments_of({process.pid}, process.segments_before,
                       process.ipc_namespace);
}

} // namespace support
