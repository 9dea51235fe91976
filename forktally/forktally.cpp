// forktally: a parent and the child it forks each add to one counter in
// shared memory, 100 times, and print every value they wrote.
#include <cstdio>
#include <cstdlib>
#include <limits.h>
#include <signal.h>
#include <stdint.h>
#include <sys/prctl.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

int main()
{
    constexpr int iterations = 100;
    constexpr int32_t child_increment = 8;
    constexpr int32_t parent_increment = 1;
    // The father's line, the longer one, fits with any 32-bit value.
    constexpr size_t line_room = 128;
    // How a shell reports a process that a signal ended: 128 + its number.
    constexpr int shell_signal_base = 128;
    // The addition must be one indivisible read-modify-write of the shared
    // word, which the processor does itself. Where it had none, the
    // compiler's fallback would take a lock in this process's own memory,
    // which the other process never sees. The compiler's own atomic
    // built-ins do the work: they need no C++ library.
    static_assert(__atomic_always_lock_free(sizeof(int32_t), nullptr),
                  "the counter needs an atomic 32-bit addition, which this "
                  "target lacks");

    // A signal that ended the process between the segment's creation and
    // its removal mark would leave the segment behind for good. Until the
    // mark, every signal that can be blocked waits; then the caller's mask
    // is back, and one that came meanwhile acts at once.
    sigset_t every_signal;
    sigset_t callers_mask;
    (void)sigfillset(&every_signal);
    (void)sigprocmask(SIG_SETMASK, &every_signal, &callers_mask);
    const int segment = shmget(IPC_PRIVATE, sizeof(int32_t), IPC_CREAT | 0600);
    if (segment == -1) {
        perror("shmget: ");
        (void)sigprocmask(SIG_SETMASK, &callers_mask, nullptr);
        return EXIT_FAILURE;
    }
    void *const address = shmat(segment, nullptr, 0);
    const bool attached = address != reinterpret_cast<void *>(-1);
    if (!attached)
        perror("shmat:");
    // Marked now, the segment goes with its last attachment, however the
    // processes end. Unmarked, it would outlive them: that is a failure.
    const bool marked = shmctl(segment, IPC_RMID, nullptr) == 0;
    if (!marked)
        perror("shmctl");
    (void)sigprocmask(SIG_SETMASK, &callers_mask, nullptr);
    if (!attached || !marked)
        return EXIT_FAILURE;
    auto *const counter = static_cast<int32_t *>(address);
    __atomic_store_n(counter, 0, __ATOMIC_SEQ_CST);

    // A caller that ignores SIGCHLD would have the system collect the
    // child, and its status would be lost.
    (void)signal(SIGCHLD, SIG_DFL);
    const pid_t pid = fork();
    if (pid == -1) {
        perror("fork");
        return EXIT_FAILURE;
    }
    const bool child = pid == 0;
    const int32_t increment = child ? child_increment : parent_increment;

    // Whole lines in blocks of at most PIPE_BUF bytes, which a pipe takes in
    // one piece: neither process's output lands inside a line of the other's.
    // A terminal still gets its lines one by one.
    char block[PIPE_BUF];
    (void)setvbuf(stdout, block, isatty(STDOUT_FILENO) == 1 ? _IOLBF : _IOFBF,
                  sizeof block);
    size_t pending = 0;
    // A failed write sets the stream's error flag; stop there.
    for (int i = 0; i < iterations && ferror(stdout) == 0; ++i) {
        // One indivisible addition: no update of the other process is lost.
        const int32_t value =
            __atomic_add_fetch(counter, increment, __ATOMIC_SEQ_CST);
        char line[line_room];
        const auto length = static_cast<size_t>(
            snprintf(line, sizeof line,
                     child ? "child: I write %d!\n"
                           : "father: May the force or at least %d %% of it "
                             "be with you, my son!\n",
                     value));
        // A line that would not fit whole starts the next block. Should that
        // block be lost, stop: no line may follow it.
        if (pending + length > sizeof block) {
            if (fflush(stdout) == EOF)
                break;
            pending = 0;
        }
        (void)fputs(line, stdout);
        pending += length;
    }
    (void)shmdt(address);

    // Closing flushes the last block and reports its failure; an earlier
    // failure is known only from the error flag.
    const bool write_failed = ferror(stdout) != 0;
    int status = EXIT_SUCCESS;
    if (fclose(stdout) != 0 || write_failed) {
        perror("write");
        status = EXIT_FAILURE;
    }
    if (child)
        return status;

    // The parent ends last, so that its caller finds the whole output
    // written and sees the child's failure too.
    int child_status = 0;
    if (waitpid(pid, &child_status, 0) == -1) {
        perror("waitpid");
        return EXIT_FAILURE;
    }
    if (WIFSIGNALED(child_status)) {
        // The signal that ended the child ends the parent too. The core
        // dump, if any, is the child's: the parent makes none, neither a
        // file nor one piped to the program that core_pattern names, which
        // a limit of 0 on core files does not stop. Should it be refused
        // that, its own dump may replace the child's: it says so.
        const int signal_number = WTERMSIG(child_status);
        if (prctl(PR_SET_DUMPABLE, 0) == -1)
            perror("prctl");
        (void)raise(signal_number);
        // The first process of a PID namespace outlives a signal it has no
        // handler for; it ends as a shell reports such a child.
        return shell_signal_base + signal_number;
    }
    if (WEXITSTATUS(child_status) != EXIT_SUCCESS)
        status = EXIT_FAILURE;
    return status;
}
