/*
 * Switches between two roots to check that the incoming-files path is worked out from the current
 * root on each call and never equals the delete directory, then clears the root so that later
 * tests do not inherit it.
 */
#include <gtest/gtest.h>

#include "platform/paths/RootDirectory.h"
#include "platform/resourcetransfer/HVXSocketPairResourceTransferReceiver.h"

namespace {

TEST(IncomingFilePath, FollowsTheRootAndStaysOutsideTheDeleteDirectory) {
  for (const char* root : {"/tmp/hvx-root-a", "/tmp/hvx-root-b"}) {
    platform::RootDirectory::setCurrent(root);
    const std::filesystem::path incoming = HVXSocketPairResourceTransferReceiver::incomingFilePath();
    EXPECT_EQ(incoming, std::filesystem::path(root) / "Library/Halvix/IncomingFiles");
    // The daemon moves this directory into Library/Halvix/delete/ at start.
    EXPECT_NE(incoming, platform::RootDirectory::library() / "delete");
  }
  platform::RootDirectory::setCurrent({});
}

}  // namespace
