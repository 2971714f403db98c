#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/base/UniqueFunction.h"
#include "platform/instances/SharedInstance.h"
#include "platform/log/SensitiveString.h"

namespace hvx::registration {

// What the password manager answers to a token fetch: of its eight completion values the
// registration record uses only these three.
struct FetchedAuthToken {
  std::optional<std::string> profileID;   // the account's profile ID
  std::optional<std::string> selfHandle;  // the account's own handle
  hvx::SensitiveString token;             // empty when none is stored
};

// The part of the password manager that account records' tokens go through. The password
// manager itself lives in platform/; halvixd installs an adapter over it as this class's shared
// instance, tests a fake. Without one, fetches give none and writes fail.
//
// A narrow port rather than the platform's PXPasswordManager: the record uses two blocking calls
// and three of the fetch's eight values, and a port keeps the registration library and its
// tests free of the password manager's queue, store and completion shapes (the rule is in
// KeyManagerNeighbours.h).
class RegistrationPasswordManager : public hvx::SharedInstance<RegistrationPasswordManager> {
 public:
  using SetCompletion = hvx::UniqueFunction<void(const std::string& profileID, const std::string& username, bool success)>;

  virtual ~RegistrationPasswordManager() = default;

  // Fetches the token of (profileID, username, service) and blocks the caller until the
  // password manager has answered; the password manager bounds that wait. Success: its answer
  // (the token may be empty). Failure (no answer in time, store unreadable): none. Any thread
  // except the one the password manager answers on.
  virtual std::optional<FetchedAuthToken> fetchAuthTokenForProfileIDUsernameService(
      const std::optional<std::string>& profileID, const std::string& username, const std::string& service) = 0;

  // Stores `token` (none clears it) with `selfHandle` and `accountStatus`, blocking as the fetch
  // does. True when stored, false on failure or time-out. Any thread, as the fetch.
  virtual bool setAuthTokenForProfileIDUsernameServiceAuthTokenSelfHandleAccountStatus(
      const std::optional<std::string>& profileID, const std::string& username, const std::string& service,
      const std::optional<hvx::SensitiveString>& token, const std::optional<std::string>& selfHandle,
      int64_t accountStatus) = 0;

  // The same without waiting: `completion` runs once, on a queue of the password manager's
  // choosing, with the profile ID and user name it stored under and whether it succeeded.
  virtual void setAuthTokenWithoutWaiting(const std::optional<std::string>& profileID, const std::string& username,
                                          const std::string& service, const std::optional<hvx::SensitiveString>& token,
                                          const std::optional<std::string>& selfHandle, int64_t accountStatus,
                                          SetCompletion completion) = 0;
};

}  // namespace hvx::registration
