// Runs a command as a process that has an ended child of its own, not yet
// collected, as a shell does that starts a job in the background and then
// execs a program, or a supervisor:
//     ended_child CODE PROGRAM [ARGUMENT...]
// The child exits with CODE, from 0 to 255; PROGRAM is a path.
#include <cstdio>
#include <cstdlib>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    constexpr int usage = 2;
    constexpr int largest_code = 255;
    constexpr int decimal = 10;
    char *end = nullptr;
    const long code = argc < 3 ? -1 : strtol(argv[1], &end, decimal);
    if (code < 0 || code > largest_code || end == argv[1] || *end != '\0') {
        (void)fputs("usage: ended_child CODE PROGRAM [ARGUMENT...], "
                    "CODE from 0 to 255\n",
                    stderr);
        return usage;
    }
    const pid_t pid = fork();
    if (pid == -1) {
        perror("ended_child: fork");
        return usage;
    }
    if (pid == 0)
        _exit(static_cast<int>(code));
    // Waits for the child to end, and leaves it to be collected.
    siginfo_t ended{};
    if (waitid(P_PID, static_cast<id_t>(pid), &ended, WEXITED | WNOWAIT) ==
        -1) {
        perror("ended_child: waitid");
        return usage;
    }
    execv(argv[2], argv + 2);
    perror("ended_child: execv");
    return usage;
}
