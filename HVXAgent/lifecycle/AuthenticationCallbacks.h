#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "HVXAgent/lifecycle/RegistrationOperationGroups.h"
#include "platform/value/Value.h"

namespace hvx::lifecycle {

// What an account does with the reports of the account authentication center and the device
// registration center's current e-mails: the authorization ID and the stored account token,
// alias states and vetted aliases from handle vetting, the account's region profile and the
// record's region data, and the server's alert info. Every report first passes the callback
// guard (own record, active, not ad hoc, not Local). Main queue.
class AuthenticationCallbacks final {
 public:
  using Registration = std::shared_ptr<HVXVexloRegistration>;

  explicit AuthenticationCallbacks(const RegistrationParts& parts) : parts_(parts) {}

  // The alias error stored for a failed vetting request with this registration error.
  static int64_t aliasErrorForRegistrationError(int64_t error);

  void startedAuthenticating(const Account& account, const Registration& record);
  void succeededAuthentication(const Account& account, const Registration& record);
  void failedAuthentication(const Account& account, const Registration& record, int64_t error, const hvx::Value& info);
  void succeededLinkHandlesConfirmation(const Account& account, const Registration& record,
                                        const std::string& emailAddress);
  void failedLinkHandlesConfirmation(const Account& account, const Registration& record,
                                     const std::string& emailAddress, int64_t error, const hvx::Value& info);
  void succeededEmailValidationRequest(const Account& account, const Registration& record,
                                       const std::string& emailAddress);
  void failedEmailValidationRequest(const Account& account, const Registration& record,
                                    const std::string& emailAddress, int64_t error, const hvx::Value& info);
  void succeededUnlinkHandleRequest(const Account& account, const Registration& record, const std::string& handle);
  void failedUnlinkHandleRequest(const Account& account, const Registration& record, const std::string& handle);
  void succeededRegionValidation(const Account& account, const Registration& record,
                                 const std::optional<std::string>& regionID,
                                 const std::optional<std::string>& phoneNumber, const hvx::Value& extraContext,
                                 bool verified);
  void failedRegionValidation(const Account& account, const Registration& record, int64_t error,
                              const hvx::Value& info);
  void succeededCurrentEmailsRequest(const Account& account, const Registration& record,
                                     const hvx::Value::Array& emailInfo);

 private:
  // Gives the clients the server's alert with the current status and error, when `info` is a
  // dictionary with at least one entry.
  void attachAlertInfo(const Account& account, const hvx::Value& info);

  const RegistrationParts& parts_;
};

}  // namespace hvx::lifecycle
