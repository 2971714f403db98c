#pragma once

#include <string>

#include "tests/HVXAgent/entry/HalvixdDaemon.h"

namespace hvx::e2e {

// Waits (bounded) until the daemon has written its registration records to the credential store
// after the account `uniqueID` became registered. The write follows each change by half a
// second (changes are coalesced); a daemon killed before it comes back with the account
// unregistered and registers it again, so a case that kills it waits for the write first.
inline bool waitForRegisteredRecordWrite(hvx::test::HalvixdDaemon& daemon, const std::string& uniqueID) {
  const std::string registered = "Setting account: " + uniqueID + " to registered";
  const std::string written = "** Saving registration data to keychain: Done **";
  return daemon.process().waitUntil([&] {
    bool seenRegistered = false;
    for (const std::string& line : daemon.process().lines()) {
      if (line.find(registered) != std::string::npos) seenRegistered = true;
      if (seenRegistered && line.find(written) != std::string::npos) return true;
    }
    return false;
  });
}

}  // namespace hvx::e2e
