// The kinds of standard output a run may have: how each is opened for the
// program and read back by the test, and the name each has in listings.
#include "run.h"

#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <termios.h>

namespace support {
namespace internal {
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

// Fills a pipe to the brim, so that the next write to it blocks, or fails
// at once where it is left non-blocking.
size_t fill_pipe(int fd, bool left_non_blocking)
{
    const int flags = check(fcntl(fd, F_GETFL), "F_GETFL");
    check(fcntl(fd, F_SETFL, flags | O_NONBLOCK), "F_SETFL");
    const std::string filler(PIPE_BUF, '#');
    size_t filled = 0;
    ssize_t n = 0;
    while ((n = write(fd, filler.data(), filler.size())) > 0)
        filled += static_cast<size_t>(n);
    if (errno != EAGAIN)
        fail("filling a pipe");
    // The flag belongs to the open file, which the program shares.
    if (!left_non_blocking)
        check(fcntl(fd, F_SETFL, flags), "F_SETFL");
    return filled;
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
    case Output::full_pipe:
    case Output::full_non_blocking_pipe: {
        int ends[2];
        check(pipe2(ends, O_CLOEXEC), "pipe2");
        process.reading_end = ends[0];
        child_out.fd = ends[1];
        if (process.output == Output::broken_pipe)
            (void)close(std::exchange(process.reading_end, -1));
        if (process.output == Output::full_pipe)
            process.filler_bytes = fill_pipe(child_out.fd, false);
        if (process.output == Output::full_non_blocking_pipe)
            process.filler_bytes = fill_pipe(child_out.fd, true);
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
    switch (output) {
    case Output::pipe:
        return "APipe";
    case Output::file:
        return "AFile";
    case Output::terminal:
        return "ATerminal";
    case Output::full_device:
        return "AFullDevice";
    case Output::closed:
        return "AClosedDescriptor";
    case Output::broken_pipe:
        return "ABrokenPipe";
    case Output::full_pipe:
        return "AFullPipe";
    case Output::full_non_blocking_pipe:
        return "AFullNonBlockingPipe";
    case Output::stopped_terminal:
        return "AStoppedTerminal";
    case Output::hung_up_terminal:
        return "AHungUpTerminal";
    }
    return "?";
}

void PrintTo(Output output, std::ostream *out)
{
    *out << name_of(output);
}

} // namespace support
