#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "HVXAgent/lifecycle/RegistrationOperationGroups.h"
#include "platform/log/SensitiveString.h"
#include "platform/value/Data.h"

namespace hvx::lifecycle {

// What an active account does with the registration pushes about its profile (another device
// changed, the handles changed, an e-mail address was confirmed) and with a phone number the
// identification center identified: whether the push is for it, whether now is the time (not
// right after a registration, not before set-up or the first unlock, which leave work pending)
// and what it starts. Main queue.
class ProfilePushCallbacks final {
 public:
  // A devices- or handles-updated push this close to the device center's last registration,
  // before or after it, is the echo of that registration and is ignored.
  static constexpr double kRecentRegistrationWindow = 10.0;

  // E-mail confirmed statuses acted on.
  static constexpr int64_t kNewSignatureRequired = 5033;
  static constexpr int64_t kNewRegistrationRequired = 5034;
  static constexpr int64_t kRevalidateEmail = 5051;
  static constexpr int64_t kRemoveEmail = 5052;

  explicit ProfilePushCallbacks(const RegistrationParts& parts) : parts_(parts) {}

  void deviceUpdated(const Account& account, const std::optional<std::string>& profileID,
                     const std::optional<hvx::Data>& pushToken, const std::optional<std::string>& service);
  void handlesUpdated(const Account& account, const std::optional<std::string>& profileID,
                      const std::optional<int64_t>& status);
  void emailConfirmed(const Account& account, const std::optional<std::string>& profileID,
                      const std::optional<std::string>& email, const std::optional<int64_t>& status);
  // Every phone-number account takes the identified number, whichever identification it answers.
  void succeededIdentification(const Account& account, const std::shared_ptr<HVXVexloRegistration>& identification,
                               const std::string& phoneNumber, const hvx::SensitiveString& token);

 private:
  const RegistrationParts& parts_;
};

}  // namespace hvx::lifecycle
