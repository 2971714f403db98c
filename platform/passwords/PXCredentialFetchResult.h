#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/keychain/KeychainStatus.h"
#include "platform/log/SensitiveString.h"
#include "platform/value/ValueDictionary.h"

// What a token or password fetch of the password manager delivers: the eight values of its
// completion (six strings, a dictionary, a number) and how the lookup went.
struct PXCredentialFetchResult {
  // ---- the eight values ----
  std::string requestID;                         // 1st: the request's own ID (also given through outRequestID)
  std::optional<std::string> username;           // 2nd: the account's user name (lower case); none when no account is stored
  std::optional<std::string> service;            // 3rd: the service the account is stored under; none likewise
  std::optional<std::string> profileID;          // 4th ("out service ID"): the stored profile ID
  std::optional<std::string> selfHandle;         // 5th ("out self ID"): the stored self handle
  std::optional<hvx::SensitiveString> passwordOrToken;  // 6th: the token (token fetch) or the password (password fetch)
  hvx::ValueDictionary info;                     // 7th: empty on this host
  std::optional<int64_t> accountStatus;          // 8th: the account status stored with the token

  // ---- how it went ----
  // success: an account is stored (its secret may still be absent); itemNotFound: none is (also
  // for an empty user name or service, or a stored profile ID other than the one asked for);
  // any other value: the credential store failed, and nothing is known about the account.
  platform::KeychainStatus status = platform::KeychainStatus::success;
  bool timedOut = false;  // a blocking fetch gave up waiting; nothing is known

  // The lookup failed (store failure or timeout): "no token" must not be concluded.
  bool failed() const {
    return timedOut || (status != platform::KeychainStatus::success && status != platform::KeychainStatus::itemNotFound);
  }

  // Handles stored with setHandlesForProfileIDUsernameServiceHandles (not one of the eight).
  std::vector<std::string> handles;
};
