#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "HVXAgent/accounts/api/HVXDAccount.h"
#include "HVXAgent/regcontroller/api/HVXDRegistrationPushManager.h"
#include "HVXAgent/regcontroller/api/HVXRegistrationPushHandler.h"

namespace hvx::regcontroller {

// The registration push manager: the listener of its own push handler for the re-register
// command. Each matching account gets the action the server asks for: 0 re-identify, 1
// re-provision, 2 re-register, 3 check its credential (the check's answer names the action to
// follow, at most once per push and never a second check), -1 and any other value nothing.
// Main queue.
class HVXDRegistrationPushManager final : public ::HVXDRegistrationPushManager,
                                          public HVXRegistrationPushHandlerListener,
                                          public std::enable_shared_from_this<HVXDRegistrationPushManager> {
 public:
  static std::shared_ptr<HVXDRegistrationPushManager> create();
  ~HVXDRegistrationPushManager() override;

  void startTrackingRegisteredAccountID(const std::optional<std::string>& accountID) override;
  void stopTrackingRegisteredAccountID(const std::optional<std::string>& accountID) override;
  void fakeIncomingPushForUserIDStyleService(const std::optional<std::string>& userID,
                                             const std::optional<int64_t>& style,
                                             const std::optional<std::string>& service) override;

  // ---- HVXRegistrationPushHandlerListener ----
  void handlerReregisterUserIDStyleService(const std::shared_ptr<HVXRegistrationPushHandler>& handler,
                                           const std::optional<std::string>& userID,
                                           const std::optional<int64_t>& style,
                                           const std::optional<std::string>& service) override;

  const std::set<std::string>& registeredAccountIDs() const { return registeredAccountIDs_; }
  bool registeredForPushes() const { return registeredForPushes_; }
  const std::shared_ptr<HVXRegistrationPushHandler>& pushHandler() const { return pushHandler_; }

 private:
  HVXDRegistrationPushManager();
  void _updatePushState();
  static bool _shouldReRegisterAccount(const std::shared_ptr<::HVXDAccount>& account);
  // `followsAnswer`: the action is the origin a credential check answered with.
  void _handleResponseForPushIDWithAction(const std::shared_ptr<::HVXDAccount>& account, int64_t action,
                                          bool followsAnswer);

  std::set<std::string> registeredAccountIDs_;
  bool registeredForPushes_ = false;
  std::shared_ptr<HVXRegistrationPushHandler> pushHandler_;
};

}  // namespace hvx::regcontroller
