// The census of System V shared memory segments, as /proc/sysvipc/shm lists
// them, and the segments a run made.
#include "support.h"

#include <algorithm>
#include <fstream>
#include <sstream>

namespace support {
namespace {

// Every segment /proc/sysvipc/shm lists.
std::vector<Segment> all_segments()
{
    constexpr int octal = 8;
    // The table is read afresh on each call, so the result is a snapshot; if it cannot be opened,
    // the list comes back empty.
    std::ifstream table("/proc/sysvipc/shm");
    std::string line;
    std::getline(table, line); // the header
    std::vector<Segment> segments;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        Segment segment;
        std::string mode;
        pid_t last = 0;
        // Extraction follows the column order, so `last` is read only to step over its column and
        // reach the attachments.
        fields >> segment.key >> segment.id >> mode >> segment.size >>
            segment.creator >> last >> segment.attachments;
        // The mode column is octal text: "1600" becomes 896, which is 512 for SHM_DEST plus 384
        // for 0600.
        segment.mode = static_cast<unsigned>(std::stoul(mode, nullptr, octal));
        segments.push_back(segment);
    }
    return segments;
}

// With pids {70} and before {3}, segment 5 created by 70 is kept, while segment 3 is dropped
// whoever created it.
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

std::vector<int> segment_ids()
{
    std::vector<int> ids;
    for (const Segment &segment : all_segments())
        ids.push_back(segment.id);
    return ids;
}

std::vector<Segment> segments_of(const Result &result)
{
    return segments_of(result.pids(), result.segments_before);
}

std::vector<Segment> segments_of(const Process &process)
{
    // Only the started process counts here, not its children, whose pids are known once finish()
    // has collected them.
    return segments_of({process.pid}, process.segments_before);
}

} // namespace support
