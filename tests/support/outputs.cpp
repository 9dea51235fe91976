// The kinds of standard output a run may have: what each is to the harness
// (one table), how each is opened for the program, and its name in listings.
#include "run.h"

#include <climits>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <stdexcept>
#include <string>
#include <termios.h>

// Every kind of output has its row below, and is opened below: a kind left
// out of either switch does not compile, nor does a row without a field.
#pragma GCC diagnostic error "-Wswitch"
#pragma GCC diagnostic error "-Wmissing-field-initializers"

namespace support {
namespace internal {

OutputKind kind_of(Output output)
{
    switch (output) {
    case Output::pipe:
        return {.name = "APipe",
                .reading = Reading::as_it_comes,
                .terminal = false};
    case Output::file:
        return {.name = "AFile",
                .reading = Reading::once_collected,
                .terminal = false};
    case Output::terminal:
        return {.name = "ATerminal",
                .reading = Reading::as_it_comes,
                .terminal = true};
    case Output::full_device:
        return {.name = "AFullDevice",
                .reading = Reading::never,
                .terminal = false};
    case Output::closed:
        return {.name = "AClosedDescriptor",
                .reading = Reading::never,
                .terminal = false};
    case Output::broken_pipe:
        return {.name = "ABrokenPipe",
                .reading = Reading::never,
                .terminal = false};
    case Output::full_non_blocking_pipe:
        return {.name = "AFullNonBlockingPipe",
                .reading = Reading::never,
                .terminal = false};
    case Output::stopped_terminal:
        return {.name = "AStoppedTerminal",
                .reading = Reading::as_it_comes,
                .terminal = true};
    case Output::hung_up_terminal:
        return {.name = "AHungUpTerminal",
                .reading = Reading::never,
                .terminal = true};
    }
    throw std::logic_error("no such kind of output");
}

namespace {

// Opens a raw pseudo-terminal: returns its master, and sets `slave`.
int open_terminal(Descriptor &slave)
{
    Descriptor master(
        check(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC), "posix_openpt"));
    check(grantpt(master.fd), "grantpt");
    check(unlockpt(master.fd), "unlockpt");
    char name[PATH_MAX];
    if (ptsname_r(master.fd, name, sizeof name) != 0)
        fail("ptsname_r");
    slave.fd = check(open(name, O_RDWR | O_NOCTTY | O_CLOEXEC), name);
    termios raw{};
    check(tcgetattr(slave.fd, &raw), "tcgetattr");
    cfmakeraw(&raw);
    check(tcsetattr(slave.fd, TCSANOW, &raw), "tcsetattr");
    return std::exchange(master.fd, -1);
}

// Fills a pipe to the brim and leaves it non-blocking, a flag of the open
// file, which the program shares: its next write fails at once.
void fill_pipe(int fd)
{
    const int flags = check(fcntl(fd, F_GETFL), "F_GETFL");
    check(fcntl(fd, F_SETFL, flags | O_NONBLOCK), "F_SETFL");
    const std::string filler(PIPE_BUF, '#');
    while (write(fd, filler.data(), filler.size()) > 0) {
    }
    if (errno != EAGAIN)
        fail("filling a pipe");
}

} // namespace

void fill_standard_descriptors()
{
    int fd = 0;
    while ((fd = open("/dev/null", O_RDWR)) >= 0 && fd <= STDERR_FILENO) {
    }
    if (fd > STDERR_FILENO)
        close(fd);
}

Descriptor open_output(Process &process)
{
    Descriptor child_out;
    switch (process.output) {
    case Output::pipe:
    case Output::broken_pipe:
    case Output::full_non_blocking_pipe: {
        int ends[2];
        check(pipe2(ends, O_CLOEXEC), "pipe2");
        process.reading_end = ends[0];
        child_out.fd = ends[1];
        if (process.output == Output::broken_pipe)
            (void)close(std::exchange(process.reading_end, -1));
        if (process.output == Output::full_non_blocking_pipe)
            fill_pipe(child_out.fd);
        break;
    }
    case Output::file: {
        std::string name = temporary_directory() + "/run-XXXXXX";
        child_out.fd = check(mkostemp(name.data(), O_CLOEXEC),
                             "cannot make a file like " + name);
        (void)unlink(name.c_str()); // gone however the run ends
        // The program writes the file, we read it back from the same offset.
        process.reading_end =
            check(fcntl(child_out.fd, F_DUPFD_CLOEXEC, 0), "dup");
        break;
    }
    case Output::terminal:
        process.reading_end = open_terminal(child_out);
        break;
    case Output::stopped_terminal:
        process.reading_end = open_terminal(child_out);
        check(tcflow(child_out.fd, TCOOFF), "TCOOFF");
        process.held_terminal =
            check(fcntl(child_out.fd, F_DUPFD_CLOEXEC, 0), "dup");
        break;
    case Output::hung_up_terminal:
        // Closing the master hangs the terminal up; the slave stays open.
        (void)close(open_terminal(child_out));
        break;
    case Output::full_device:
        child_out.fd =
            check(open("/dev/full", O_WRONLY | O_CLOEXEC), "/dev/full");
        break;
    case Output::closed:
        break;
    }
    return child_out;
}

} // namespace internal

std::string name_of(Output output)
{
    return internal::kind_of(output).name;
}

void PrintTo(Output output, std::ostream *out)
{
    *out << name_of(output);
}

const std::vector<Refusal> &refusals()
{
    static const std::vector<Refusal> all{
        {.name = "APipeWithNoReader",
         .output = Output::broken_pipe,
         .file_size_limit = std::nullopt,
         .signal = SIGPIPE},
        {.name = "AFileAtTheLimitOnItsSize",
         .output = Output::file,
         .file_size_limit = 0,
         .signal = SIGXFSZ},
    };
    return all;
}

Options refused_by(const Refusal &refusal, Options options)
{
    options.output = refusal.output;
    options.file_size_limit = refusal.file_size_limit;
    return options;
}

} // namespace support
