#pragma once

#include <cstdint>
#include <optional>

#include "HVXAgent/lifecycle/RegistrationOperationGroups.h"

namespace hvx::lifecycle {

// How an account takes what the registration controller reports about its record. Every report
// but the new-identification request first passes the callback guard (its own record, active,
// not ad hoc, not Local). Success confirms the account's aliases against the registered URIs,
// runs a handles query when one was asked for and a critical dependent-registrations check;
// failure retries where the code allows (a phone record through a new identification SMS, an
// account record three times) and otherwise shuts the account's registration down: the agent
// stopped, the clients told, the account disabled, and for code 1 removed. Main queue.
class RegistrationControllerCallbacks final : public ControllerCallbackOperations {
 public:
  // The debugging switch that shows the too-many-SMS alert.
  static constexpr const char* kConferenceDomain = "com.vexlo.conference";
  static constexpr const char* kNotifySMSKey = "NotifySMS";
  // An account record is retried while its retries are at most this.
  static constexpr int32_t kMaxAccountRetries = 2;

  explicit RegistrationControllerCallbacks(const RegistrationParts& parts) : parts_(parts) {}

  // ---- RegistrationControllerCallbacks.cpp ----
  void registrationControllerRegistrationWillStart(const Account& account, const Record& record) override;
  void registrationControllerRegistrationUpdated(const Account& account, const Record& record) override;
  void registrationControllerRegistrationSucceeded(const Account& account, const Record& record) override;
  void registrationControllerDeregistrationWillStart(const Account& account, const Record& record) override;
  void registrationControllerDeregistrationSucceeded(const Account& account, const Record& record) override;
  void registrationControllerNeedsNewRegistration(const Account& account) override;
  // ---- RegistrationFailures.cpp ----
  void registrationControllerRegistrationFailedErrorInfo(const Account& account, const Record& record, int64_t error,
                                                         const std::optional<hvx::Value>& info) override;

 private:
  void confirmAliases(const Account& account, const Record& record, const std::vector<std::string>& vetted);
  // The retry of codes 10 and 11; false when it is not possible and the shutdown follows.
  bool retried(const Account& account, const Record& record);
  void shutDown(const Account& account, const Record& record, bool needsDeletion);

  const RegistrationParts& parts_;
};

}  // namespace hvx::lifecycle
