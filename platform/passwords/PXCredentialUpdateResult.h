#pragma once

#include <string>

#include "platform/keychain/KeychainStatus.h"

// What a store of the password manager delivers: three strings and a success flag.
struct PXCredentialUpdateResult {
  std::string requestID;  // the request's own ID (also given through outRequestID)
  std::string username;   // the user name as stored: ASCII lower case
  std::string service;
  bool success = false;   // the change is on disk

  // success; badParameter for an empty user name or service; the credential store's failure.
  platform::KeychainStatus status = platform::KeychainStatus::success;
  bool timedOut = false;  // a blocking store gave up waiting; the change may still be made later
};
