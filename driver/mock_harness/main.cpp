// The stand-in harness as an executable of its own, for tests that install it under a
// harness's executable name.
#include "driver/io/stand_in/mock_harness.hpp"

int main(int argc, char** argv) {
  return bridlewick::run_mock_harness(argc, argv);
}
