// The architectures whose programs the tests start, as the build lists
// them, and the one chosen for this run; the programs.
#include "support.h"

namespace support {
namespace {

// This machine's own architecture first.
std::vector<Architecture> &architectures()
{
    static std::vector<Architecture> all = {
#include "architectures.inc"
    };
    return all;
}

size_t chosen = 0;

} // namespace

const std::vector<Program> &programs()
{
    static const std::vector<Program> all = {
#include "programs.inc"
    };
    return all;
}

std::string Architecture::program(const std::string &program_name) const
{
    return programs + "/" + program_name;
}

const Architecture &under_test()
{
    return architectures()[chosen];
}

bool choose_architecture(const std::string &name)
{
    for (size_t i = 0; i < architectures().size(); ++i)
        if (architectures()[i].name == name) {
            chosen = i;
            return true;
        }
    return false;
}

void test_programs_in(const std::string &folder)
{
    architectures()[chosen].programs = folder;
}

std::string tested_names()
{
    std::string names;
    for (const Architecture &architecture : architectures())
        names += (names.empty() ? "" : " ") + architecture.name;
    return names;
}

} // namespace support
