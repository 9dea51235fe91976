// Runs the tests against the programs built for the architecture that the
// one argument names, or for this machine.
#include "support.h"

#include <cstdio>
#include <gtest/gtest.h>

int main(int argc, char **argv)
{
    testing::InitGoogleTest(&argc, argv);
    if (argc > 2 || (argc == 2 && !support::choose_architecture(argv[1]))) {
        (void)fprintf(stderr,
                      "usage: %s [gtest options] [architecture]\n"
                      "architectures built here: %s\n",
                      argv[0], support::tested_names().c_str());
        return 2;
    }
    return RUN_ALL_TESTS();
}
