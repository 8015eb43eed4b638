// The unit tests' main: the host's system calls are connected to the runtime
// before any test runs, as the driver connects them before a program runs.
#include <gtest/gtest.h>

#include "host/system.hpp"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  vorlu::host::connect();
  return RUN_ALL_TESTS();
}
