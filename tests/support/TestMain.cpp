#include <gtest/gtest.h>

#include "platform/defaults/PlatformFactories.h"

// Every test program starts with the factories halvixd installs for the platform layer's
// process-wide objects, so that code reaching them finds them as in the daemon; a test's own
// factories and instances go over these until Instances::resetForTesting.
int main(int argc, char** argv) {
  platform::installPlatformFactories();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
