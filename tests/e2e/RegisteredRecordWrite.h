#pragma once

#include <string>

#include "tests/HVXAgent/entry/HalvixdDaemon.h"

namespace hvx::e2e {

// Waits (bounded) until the daemon has written its registration records to the credential store
// after the account `uniqueID` became registered. A completed registration is written at once,
// before that line; every later change of the records follows it by half a second (changes are
// coalesced), and this waits for such a write too, so that a case that kills the daemon finds
// all of them stored.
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
