// Preloaded into a program, reports on standard error every exit handler the
// program registers, and whether the process ended through exit().
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

namespace {

// Writes what snprintf made of `line`: `length` is what it would have
// made, which a long name can take past the end of the buffer.
void report(const char *line, size_t room, int length)
{
    if (length <= 0)
        return;
    const size_t made = std::min(static_cast<size_t>(length), room - 1);
    // A spy has nowhere to report its own failure.
    [[maybe_unused]] const ssize_t written = write(STDERR_FILENO, line, made);
}

// Destructors of loaded objects run in exit(), after the exit handlers; _exit
// runs neither.
__attribute__((destructor)) void report_orderly_end()
{
    static const char line[] = "atexit_spy: ended through exit\n";
    report(line, sizeof line, sizeof line - 1);
}

} // namespace

// atexit() is linked into the program itself and registers through this.
// NOLINTNEXTLINE(bugprone-reserved-identifier): the C++ runtime's name
extern "C" int __cxa_atexit(void (*handler)(void *), void *argument,
                            void *object)
{
    using registration = int (*)(void (*)(void *), void *, void *);
    const auto next =
        reinterpret_cast<registration>(dlsym(RTLD_NEXT, "__cxa_atexit"));
    Dl_info where{};
    const auto address = reinterpret_cast<uintptr_t>(handler);
    char line[2 * PATH_MAX];
    int length = 0;
    if (dladdr(reinterpret_cast<void *>(handler), &where) != 0)
        length = snprintf(
            line, sizeof line, "atexit_spy: registered %s+%#lx\n",
            where.dli_fname,
            static_cast<unsigned long>(
                address - reinterpret_cast<uintptr_t>(where.dli_fbase)));
    else
        length = snprintf(line, sizeof line, "atexit_spy: registered %#lx\n",
                          static_cast<unsigned long>(address));
    report(line, sizeof line, length);
    return next(handler, argument, object);
}
