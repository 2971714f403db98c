#pragma once

#include <memory>
#include <optional>

#include "HVXAgent/lifecycle/RegistrationOperationGroups.h"
#include "platform/value/ValueDictionary.h"

namespace hvx::lifecycle {

// The dependent-registrations check, the account side: when a check of the user's other devices
// is sent, marked pending or dropped, what a successful answer does (expiry, device list, the
// own peer caches, personal keys, new-device alerts, the clients told) and how a failed one is
// retried through re-authentication. One check per account is in flight at a time. Main queue.
//
// Re-authentication goes through the sibling operations (`parts.later`); the side that owns
// this object hands them over with `setParts` before the first call.
class DependentRegistrationChecks final : public DependentCheckOperations {
 public:
  DependentRegistrationChecks();
  ~DependentRegistrationChecks() override;

  void setParts(const RegistrationParts& parts) { parts_ = &parts; }

  void issueDependantCheck(const Account& account) override;
  void _issueCriticalDependantCheck(const Account& account) override;
  void _clearGDRState(const Account& account) override;
  void gdrReAuthenticateIfNecessary(const Account& account) override;
  void _saveAndNotifyGDRUpdate(const Account& account) override;

  // The center's answer for `record`, the account's record when the check was sent. Dropped
  // (only the in-flight mark cleared) when the account holds another record by now.
  void dependentRegistrationsAnswer(const Account& account, const std::shared_ptr<HVXVexloRegistration>& record,
                                    int64_t resultCode, const std::optional<hvx::ValueDictionary>& response);

  // The system monitor's `isSetup`: first-run set-up (and any upgrade or restore) has finished.
  static bool _isThroughGreetwell();

 private:
  void succeeded(const Account& account, HVXVexloRegistration& record, const std::optional<hvx::ValueDictionary>& response);
  void failed(const Account& account, HVXVexloRegistration& record);

  const RegistrationParts* parts_ = nullptr;
  // Answers and timers that outlive this object see it gone.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace hvx::lifecycle
