// What readelf and objdump show of a program of the architecture under test.
#include "support.h"

#include <algorithm>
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
    // The started process is collected before the rest of its group, so endings[0] is the tool's
    // own exit. The description in the exception carries the tool's standard error.
    if (result.endings.empty() || result.endings[0].code != 0 || !result.out)
        throw std::runtime_error(tool + " failed: " + describe(result));
    return *result.out;
}

// Compares whole words, so "BIND_NOW" in the list does not count as "NOW".
bool has(const std::vector<std::string> &words, const std::string &word)
{
    return std::find(words.begin(), words.end(), word) != words.end();
}

} // namespace

// A program may list the dynamic loader among its needed libraries, so the loader's own name is
// left out as well as libc. It is taken from the interpreter's path: "/lib64/ld-linux-x86-64.so.2"
// gives "ld-linux-x86-64.so.2". The result is empty when nothing else is needed.
std::vector<std::string> libraries_beyond_libc(const std::string &path)
{
    const std::string needed = R"(\(NEEDED\)\s+Shared library: \[([^\]]+)\])";
    const std::string loader =
        R"(Requesting program interpreter: [^\]]*/([^/\]]+)\])";
    std::vector<std::string> beyond;
    const std::vector<std::string> loaders =
        captures(tool_output(READELF, {"--program-headers", path}), loader);
    for (const std::string &library :
         captures(tool_output(READELF, {"--dynamic", path}), needed))
        if (library != under_test().libc && !has(loaders, library))
            beyond.push_back(library);
    return beyond;
}

std::vector<std::string> imported_functions(const std::string &path)
{
    const std::string imported =
        R"(FUNC +\w+ +\w+ +(?:\[[^\]]*\] +)?UND +([^@\s]+))";
    return captures(tool_output(READELF, {"--dyn-syms", "--wide", path}),
                    imported);
}

std::vector<std::string> disassembly(const std::string &path)
{
    const std::string function = R"(^[0-9a-f]+ <(.+)>:$)";
    // objdump before 2.38 ends an instruction without operands in a blank.
    const std::string instruction = R"(^ +[0-9a-f]+:\t(.*?)\s*$)";
    const std::string blanks = R"(\s+)";
    std::vector<std::string> code;
    std::string holder;
    // A header such as "0000000000001139 <main>:" sets the holder for the instructions after it,
    // until the next header. With blanks squeezed, "push   %rbp" in main becomes "main: push
    // %rbp", the form first_instruction_of_main() relies on.
    for (const std::string &line :
         lines_of(tool_output(under_test().objdump,
                              {"--disassemble", "--no-show-raw-insn", path}))) {
        if (const Groups named = match(line, function); !named.empty())
            holder = named[1];
        else if (const Groups held = match(line, instruction); !held.empty())
            code.push_back(holder + ": " + replace(held[1], blanks, " "));
    }
    return code;
}

std::vector<std::string> hardening_gaps(const std::string &path)
{
    const std::string dynamic = tool_output(READELF, {"--dynamic", path});
    // Takes both the FLAGS and the FLAGS_1 entry, with or without "Flags:" before the words:
    // "(FLAGS_1) Flags: NOW PIE" adds "NOW" and "PIE".
    const std::string flag_words = R"(\(FLAGS(?:_1)?\)\s+(?:Flags: )?(.*))";
    std::vector<std::string> flags;
    for (const std::string &line : captures(dynamic, flag_words)) {
        std::istringstream words(line);
        for (std::string word; words >> word;)
            flags.push_back(word);
    }
    const std::string segment_type = R"(\n +([A-Z_]+) +0x)";
    const std::vector<std::string> segments =
        captures(tool_output(READELF, {"--program-headers", "--wide", path}),
                 segment_type);

    std::vector<std::string> gaps;
    if (!has(flags, "PIE"))
        gaps.emplace_back("not a position-independent executable");
    if (!has(segments, "GNU_RELRO"))
        gaps.emplace_back("no read-only relocations (GNU_RELRO)");
    // BIND_NOW comes from FLAGS and NOW from FLAGS_1; if either is missing, the gap is reported.
    if (!has(flags, "BIND_NOW") || !has(flags, "NOW"))
        gaps.emplace_back("relocations not bound at start-up (BIND_NOW)");
    return gaps;
}

std::string first_instruction_of_main(const std::string &path)
{
    const std::vector<std::string> code = disassembly(path);
    const auto first =
        std::find_if(code.begin(), code.end(), [](const std::string &line) {
            return line.starts_with("main: ");
        });
    // The sizeof counts the terminating null, so one is taken off: 7 - 1 skips the six characters
    // of "main: ". Without a main in the listing, the result is empty.
    return first == code.end() ? "" : first->substr(sizeof "main: " - 1);
}

} // namespace support
