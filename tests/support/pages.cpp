// The manual pages as a reader sees them, rendered by mandoc.
#include "support.h"

#include <stdexcept>
#include <string_view>

namespace support {

bool pages_can_be_rendered()
{
    return !std::string_view(MANDOC).empty();
}

std::vector<std::string> rendered_page(const std::string &program)
{
    const std::string page =
        std::string(SOURCE_DIR) + "/" + program + "/" + program + ".1";
    const Result result = run_tool({MANDOC, "-Tascii", page});
    if (result.endings.empty() || result.endings[0].code != 0 ||
        result.out.value_or("").empty())
        throw std::runtime_error("mandoc cannot render " + page + ": " +
                                 describe(result));
    // Bold and underlined letters are struck over: "d\bd", "_\bd".
    std::vector<std::string> lines;
    for (const std::string &line : lines_of(replace(*result.out, ".\b", "")))
        lines.push_back(
            line.substr(std::min(line.find_first_not_of(' '), line.size())));
    return lines;
}

} // namespace support
