// hookskip: exit handlers and the flush of standard output belong to exit();
// _exit ends the process without either.
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

static void my_exit()
{
    (void)puts("tralala\tralala");
}

int main()
{
    // Each registration is an entry of its own, though the handler is the same.
    (void)atexit(my_exit);
    (void)atexit(my_exit);
    (void)atexit(my_exit);
    // On a terminal the newline sends this out at once; into a file or a pipe
    // it stays in the buffer, which _exit discards.
    (void)puts("done");
    _exit(EXIT_SUCCESS);
}
