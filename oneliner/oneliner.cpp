// oneliner: prints one fixed line.
#include <cstdio>
#include <cstdlib>

int main()
{
    // Into a file or a pipe the line is still buffered after puts: only the
    // close that flushes it tells whether it was written.
    if (puts("alabala  portokala  tralalala") == EOF || fclose(stdout) == EOF) {
        perror("write");
        return EXIT_FAILURE;
    }
    return EXIT_SUCCESS;
}
