// Failing a run's system calls: the seccomp filter the program starts
// under, and the small language that names the calls, "write(1,*,<32)".
#include "run.h"

#include <sched.h>
#include <sstream>
#include <sys/syscall.h>

namespace support::internal {
namespace {

// The comparisons that "(1,*,<32)" makes of a call's arguments: the first
// equal to 1, the third less than 32 (or, with ">", greater); a star leaves
// an argument free.
std::vector<scmp_arg_cmp> comparisons(const std::string &arguments)
{
    std::vector<scmp_arg_cmp> made;
    std::istringstream each(arguments.substr(1, arguments.size() - 2));
    unsigned index = 0;
    for (std::string argument; std::getline(each, argument, ','); ++index) {
        if (argument == "*")
            continue;
        scmp_compare compare = SCMP_CMP_EQ;
        if (argument.starts_with('<'))
            compare = SCMP_CMP_LT;
        if (argument.starts_with('>'))
            compare = SCMP_CMP_GT;
        const size_t digits = compare == SCMP_CMP_EQ ? 0 : 1;
        made.push_back(
            {index, compare, std::stoull(argument.substr(digits)), 0});
    }
    return made;
}

} // namespace

Filter make_filter(const Options &options)
{
    if (options.failing_calls.empty())
        return nullptr;
    Filter filter(seccomp_init(SCMP_ACT_ALLOW));
    if (filter == nullptr)
        throw std::runtime_error("seccomp_init failed");
    // A filter sees the calls of the ABIs it names alone. An i386 program,
    // which an x86-64 kernel runs itself, calls through the 32-bit one.
    if (seccomp_arch_native() == SCMP_ARCH_X86_64 &&
        seccomp_arch_add(filter.get(), SCMP_ARCH_X86) != 0)
        throw std::runtime_error("cannot filter the 32-bit x86 calls");
    const auto action = SCMP_ACT_ERRNO(static_cast<uint32_t>(options.error));
    for (const std::string &name : options.failing_calls) {
        int added = 0;
        if (name == "fork") {
            // Only the clones that make a process fail, so that a
            // sanitizer's runtime and an emulator still start threads. A
            // filter cannot read clone3's flags, which are in memory, so
            // clone3 reports ENOSYS and glibc falls back to clone, whose
            // flags are an argument.
            const scmp_arg_cmp no_shared_memory{0, SCMP_CMP_MASKED_EQ, CLONE_VM,
                                                0};
            added = seccomp_rule_add(filter.get(), action, SCMP_SYS(clone), 1,
                                     no_shared_memory) |
                    seccomp_rule_add(filter.get(), SCMP_ACT_ERRNO(ENOSYS),
                                     SCMP_SYS(clone3), 0);
        } else {
            const size_t open = name.find('(');
            const int call =
                seccomp_syscall_resolve_name(name.substr(0, open).c_str());
            const std::vector<scmp_arg_cmp> narrowed =
                open == std::string::npos ? std::vector<scmp_arg_cmp>{}
                                          : comparisons(name.substr(open));
            added = call == __NR_SCMP_ERROR
                        ? -1
                        : seccomp_rule_add_array(
                              filter.get(), action, call,
                              static_cast<unsigned>(narrowed.size()),
                              narrowed.data());
        }
        if (added != 0)
            throw std::runtime_error("cannot make " + name + " fail");
    }
    return filter;
}

} // namespace support::internal
