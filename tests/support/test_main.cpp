// Test main shared by the unit-test executables: the kit is started once, as a tool's main
// would, before any test touches the image model or the kit's record stores.
#include <gtest/gtest.h>

#include "duz/knob.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Death tests run in a fresh process that re-executes main: "threadsafe" keeps them honest.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    char* kitArgv[] = {argv[0], nullptr};
    if (DUZ_Init(1, kitArgv)) return 2;
    return RUN_ALL_TESTS();
}
