#include "support.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using support::PrintTo;

using EachProgram = testing::TestWithParam<support::Program>;

// What every build promises, and what its architecture and its compiler add:
// a canary where the compiler has a stack protector for the target, and the
// checked snprintf, which glibc offers to C++ only through a GCC extension
// (__va_arg_pack), and only where the build optimises.
TEST_P(EachProgram, IsBuiltHardened)
{
    const std::string path = support::under_test().program(GetParam().name);
    EXPECT_EQ(support::hardening_gaps(path), std::vector<std::string>{});
    std::vector<std::string> checked;
    if (GetParam().guarded && support::under_test().guards_stack)
        checked.emplace_back("__stack_chk_fail");
    if (GetParam().formats && support::under_test().calls_snprintf_chk)
        checked.emplace_back("__snprintf_chk");
    const std::vector<std::string> imported = support::imported_functions(path);
    for (const std::string &function : checked)
        EXPECT_TRUE(std::ranges::find(imported, function) != imported.end())
            << "it does not import " << function;
}

// Landing pads for indirect branches are compiled in where the
// architecture has them.
TEST_P(EachProgram, BeginsMainWithTheLandingPadOfItsArchitecture)
{
    const support::Architecture &architecture = support::under_test();
    if (!architecture.listed)
        GTEST_SKIP() << "no entry of cmake/architectures.cmake names "
                     << architecture.name << ", or its landing pad";
    if (architecture.landing_pad.empty())
        GTEST_SKIP() << architecture.name << " has no landing pad";
    const std::string first = support::first_instruction_of_main(
        architecture.program(GetParam().name));
    EXPECT_FALSE(support::search(first, architecture.landing_pad).empty())
        << "main begins with \"" << first << "\", not "
        << architecture.landing_pad;
}

TEST_P(EachProgram, LinksTheSystemLibraryAlone)
{
    EXPECT_EQ(support::libraries_beyond_libc(
                  support::under_test().program(GetParam().name)),
              std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Binaries, EachProgram,
                         testing::ValuesIn(support::programs()),
                         testing::PrintToStringParamName());

} // namespace
