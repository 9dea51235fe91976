// Reading text: its lines, and regular expressions, each compiled once.
#include "support.h"

#include <map>
#include <regex>
#include <sstream>

namespace support {
namespace {

// A pattern is compiled on first use and kept for the rest of the run. Map nodes don't move, so a
// returned reference stays good as later patterns are added. A malformed pattern throws before
// anything is stored.
const std::regex &compiled(const std::string &pattern)
{
    static std::map<std::string, std::regex> all;
    auto found = all.find(pattern);
    if (found == all.end())
        found = all.emplace(pattern, std::regex(pattern)).first;
    return found->second;
}

// Index 0 is the whole match. A group that took no part becomes an empty string, so later indexes
// hold: "(a)|(b)" on "b" gives "b", "", "b".
Groups groups_of(const std::smatch &found)
{
    Groups groups;
    for (const auto &group : found)
        groups.push_back(group.str());
    return groups;
}

} // namespace

// A final newline adds no empty line: "a\n\nb\n" gives "a", "", "b".
std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// The whole text must match. An empty result means no match, since a match has at least group 0.
Groups match(const std::string &text, const std::string &pattern)
{
    std::smatch found;
    return std::regex_match(text, found, compiled(pattern)) ? groups_of(found)
                                                            : Groups{};
}

Groups search(const std::string &text, const std::string &pattern)
{
    std::smatch found;
    return std::regex_search(text, found, compiled(pattern)) ? groups_of(found)
                                                             : Groups{};
}

// The pattern needs a group of its own; without one, each match yields an empty string.
std::vector<std::string> captures(const std::string &text,
                                  const std::string &pattern)
{
    std::vector<std::string> found;
    const std::regex &expression = compiled(pattern);
    for (std::sregex_iterator each(text.begin(), text.end(), expression), end;
         each != end; ++each)
        found.push_back((*each)[1]);
    return found;
}

std::string replace(const std::string &text, const std::string &pattern,
                    const std::string &with)
{
    return std::regex_replace(text, compiled(pattern), with);
}

} // namespace support
