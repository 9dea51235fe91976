// What readelf and objdump show of a program of the architecture under test.
#include "support.h"

#include <algorithm>
#include <regex>
#include <sstream>
#include <stdexcept>

namespace support {
namespace {

// What a tool prints about a file; it must succeed.
std::string tool_output(const std::string &tool,
                        const std::vector<std::string> &arguments)
{
    std::vector<std::string> command{tool};
    command.insert(command.end(), arguments.begin(), arguments.end());
    const Result result = run_tool(command);
    // An empty return would look like a clean answer: the callers search this text, and no match
    // would read as no extra library or no import. So a failed tool throws.
    if (result.endings.empty() || result.endings[0].code != 0 || !result.out)
        throw std::runtime_error(tool + " failed: " + describe(result));
    return *result.out;
}

// The first group of every match of `pattern` in `text`.
std::vector<std::string> captures(const std::string &text,
                                  const std::regex &pattern)
{
    std::vector<std::string> found;
    // The iterator refers to both the text and the pattern, so they must outlive the loop; the
    // matches are copied out as strings.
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
    // Keeps only the file name of the loader's path, since a NEEDED entry carries no folder:
    // "/lib64/ld-linux-x86-64.so.2" gives "ld-linux-x86-64.so.2".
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

std::vector<std::string> imported_functions(const std::string &path)
{
    static const std::regex imported(
        R"(FUNC +\w+ +\w+ +(?:\[[^\]]*\] +)?UND +([^@\s]+))");
    return captures(tool_output(READELF, {"--dyn-syms", "--wide", path}),
                    imported);
}

std::vector<std::string> disassembly(const std::string &path)
{
    static const std::regex function(R"(^[0-9a-f]+ <(.+)>:$)");
    // objdump before 2.38 ends an instruction without operands in a blank.
    static const std::regex instruction(R"(^ +[0-9a-f]+:\t(.*?)\s*$)");
    static const std::regex blanks(R"(\s+)");
    std::istringstream lines(tool_output(
        under_test().objdump, {"--disassemble", "--no-show-raw-insn", path}));
    std::vector<std::string> code;
    std::string holder;
    for (std::string line; std::getline(lines, line);) {
        std::smatch match;
        // A heading such as "0000000000001139 <main>:" sets the holder for the instructions after
        // it, so "    1139:\tpush   %rbp" becomes "main: push %rbp". Lines of neither form are
        // dropped.
        if (std::regex_match(line, match, function))
            holder = match[1];
        else if (std::regex_match(line, match, instruction))
            code.push_back(holder + ": " +
                           std::regex_replace(match[1].str(), blanks, " "));
    }
    return code;
}

// Each check adds its own gap and none ends the search, so one call names them all; an empty list
// means that every check passed.
std::vector<std::string> hardening_gaps(const std::string &path)
{
    const std::string dynamic = tool_output(READELF, {"--dynamic", path});
    // Both entries feed one list of words: "(FLAGS) BIND_NOW" and "(FLAGS_1) Flags: NOW PIE" give
    // BIND_NOW, NOW and PIE.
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

    std::vector<std::string> gaps;
    if (!has(flags, "PIE"))
        gaps.emplace_back("not a position-independent executable");
    if (!has(segments, "GNU_RELRO"))
        gaps.emplace_back("no read-only relocations (GNU_RELRO)");
    // Words are compared whole, so BIND_NOW does not pass for NOW: both entries must be there.
    if (!has(flags, "BIND_NOW") || !has(flags, "NOW"))
        gaps.emplace_back("relocations not bound at start-up (BIND_NOW)");
    const std::string &pad = under_test().landing_pad;
    // An empty pad skips the disassembly as well.
    if (!pad.empty()) {
        const std::vector<std::string> code = disassembly(path);
        const auto first =
            std::find_if(code.begin(), code.end(), [](const std::string &line) {
                // The colon and blank keep out other symbols that merely begin with main, such as
                // "main.cold: ".
                return line.starts_with("main: ");
            });
        // sizeof counts the closing null, so 7 - 1 = 6 characters go: "main: endbr64" leaves
        // "endbr64". Where no line belongs to main, the pattern is tried on an empty string.
        const std::string start =
            first == code.end() ? "" : first->substr(sizeof "main: " - 1);
        if (!std::regex_search(start, std::regex(pad)))
            gaps.emplace_back("main begins with no landing pad (" + pad +
                              ") but \"" + start + "\"");
    }
    return gaps;
}

} // namespace support
