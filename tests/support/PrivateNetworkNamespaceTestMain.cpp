#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/defaults/PlatformFactories.h"
#include "tests/support/NetworkNamespaces.h"

// The main of a test program whose cases each run in a network namespace of their own (ctest
// starts every case in its own process): before anything else starts, and so before any thread
// exists, the process leaves for a new namespace with `lo` up. Listing the cases (what the
// build's test discovery runs) stays on the host and needs no rights. A process that cannot
// leave keeps the reason, and every case fails with it (privateNetworkNamespaceFailure).
namespace {

bool privateNamespaceMainOnlyLists(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--gtest_list_tests") == 0) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (!privateNamespaceMainOnlyLists(argc, argv)) hvx::test::enterPrivateNetworkNamespaceOfTestMain();
  platform::installPlatformFactories();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
