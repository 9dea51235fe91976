// Runs a command as a process that has an ended child of its own, not yet
// collected, as a shell does that starts a job in the background and then
// execs a program, or a supervisor:
//     ended_child CODE PROGRAM [ARGUMENT...]
// The child exits with CODE; PROGRAM is a path.
#include <cstdio>
#include <cstdlib>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    constexpr int usage = 2;
    if (argc < 3) {
        (void)fputs("usage: ended_child CODE PROGRAM [ARGUMENT...]\n", stderr);
        return usage;
    }
    const pid_t pid = fork();
    if (pid == -1) {
        perror("ended_child: fork");
        return usage;
    }
    if (pid == 0)
        _exit(atoi(argv[1]));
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
