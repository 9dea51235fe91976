// What a sanitized build's runtime adds to a run's standard error, set
// apart from what the program itself wrote.
#include "run.h"

#include <algorithm>

namespace support {
namespace {

// A sanitized build's runtime may warn on standard error, as the leak
// checker does when a failing fork keeps it from starting. Its lines, which
// begin "==<pid>==WARNING: " for a process of the run, are set apart from
// what the program itself wrote.
constexpr bool sanitized = SANITIZED;

} // namespace

void internal::set_apart_runtime_warnings(Result &result)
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

bool built_with_sanitizers()
{
    return sanitized;
}

} // namespace support
