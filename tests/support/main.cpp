// Runs the tests against the programs built for the architecture that the
// first argument names, or for this machine; with a second, against the
// programs of that architecture in that folder, such as a package's.
#include "support.h"

#include <cstdio>
#include <gtest/gtest.h>

int main(int argc, char **argv)
{
    testing::InitGoogleTest(&argc, argv);
    if (argc > 3 || (argc >= 2 && !support::choose_architecture(argv[1]))) {
        (void)fprintf(stderr,
                      "usage: %s [gtest options] [architecture [folder]]\n"
                      "architectures built here: %s\n",
                      argv[0], support::tested_names().c_str());
        return 2;
    }
    if (argc == 3)
        support::test_programs_in(argv[2]);
    return RUN_ALL_TESTS();
}
