#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/accounts/api/ValidateCredentialsAnswer.h"
#include "platform/instances/SharedInstance.h"
#include "platform/value/Value.h"

class HVXDAccount;

namespace hvx::accounts {

// The account's registration behaviour (status machine, aliases, re-registration, handle and
// dependent-registration checks), kept apart from the record: the account forwards these
// operations here, and the registration lifecycle library installs the real one at start-up
// (hvx::Instances::setFactory). Until then the inert one logs each call and does nothing.
//
// Every operation runs on the main queue, is handed the account it is for, has no result and
// never fails towards the caller (refusals are logged). The account comes as a shared pointer,
// so work the operation leaves pending (a completion, a timer) may keep it past its removal from
// the registry; such work holds it weakly when it must not keep it alive.
class AccountRegistrationSide : public hvx::SharedInstance<AccountRegistrationSide> {
 public:
  using Account = std::shared_ptr<::HVXDAccount>;

  virtual ~AccountRegistrationSide() = default;

  // Listens to the registration controller, the centers and the system monitor / stops.
  virtual void activateRegistration(const Account& account) = 0;
  virtual void deactivateRegistration(const Account& account) = 0;
  // Starts registering the account (ignored for Local accounts and while not active).
  virtual void registerAccount(const Account& account) = 0;
  virtual void unregisterAccount(const Account& account) = 0;
  virtual void authenticateAccount(const Account& account) = 0;
  virtual void passwordUpdated(const Account& account) = 0;
  virtual void updateAuthorizationCredentialsToken(const Account& account, const std::optional<std::string>& profileID,
                                                   const std::optional<std::string>& token) = 0;
  virtual void validateProfile(const Account& account) = 0;
  virtual void refreshAdHocServiceNames(const Account& account) = 0;
  virtual void reregisterAndReProvision(const Account& account) = 0;
  virtual void reregisterAndReidentify(const Account& account, bool reidentify) = 0;
  virtual void deactivateAndPurgeIdentify(const Account& account) = 0;
  virtual void issueDependantCheck(const Account& account) = 0;
  virtual void updateHandles(const Account& account, bool force) = 0;
  virtual void gdrReAuthenticateIfNecessary(const Account& account) = 0;
  virtual void reIdentify(const Account& account) = 0;
  virtual void reregister(const Account& account) = 0;
  virtual void validateCredentials(const Account& account, ValidateCredentialsCompletion completion) = 0;
  // The account status: stores it with the error and alert info (the only writer), or derives
  // it from the record (error -1 unless the record failed; info passed on as alert info).
  virtual void setRegistrationStatusErrorAlertInfo(const Account& account, int64_t status, int64_t error,
                                                   const std::optional<hvx::Value>& alertInfo) = 0;
  virtual void updateRegistrationStatusWithErrorInfo(const Account& account, int64_t error,
                                                     const std::optional<hvx::Value>& info) = 0;
  // The record is registered (status 8) and the primary registration has a certificate.
  virtual bool isDeviceRegistered(const Account& account) = 0;
  // Stops the push handler accepting registration pushes / the record's pending actions,
  // lists and heartbeat.
  virtual void ignoreIncomingPushes(const Account& account) = 0;
  virtual void stopRegistrationAgent(const Account& account) = 0;
  // Alias operations on lists of alias strings; they change accountInfo through the account's
  // defaults write.
  virtual void addAliases(const Account& account, const std::vector<std::string>& aliases) = 0;
  virtual void removeAliases(const Account& account, const std::vector<std::string>& aliases) = 0;
  virtual void validateAliases(const Account& account, const std::vector<std::string>& aliases) = 0;
  virtual void unvalidateAliases(const Account& account, const std::vector<std::string>& aliases) = 0;
  // 3 for a vetted alias or the sentinel alias, else the stored entry's status; 0 for none.
  virtual int64_t validationStatusForAlias(const Account& account, const std::string& alias) = 0;
  // Reports handed with the account's record to the registration controller.
  virtual void reportSpamWithMessagesToURI(const Account& account, const hvx::Value::Array& messages,
                                           const std::string& toURI) = 0;
  virtual void reportQalmoUnknownSenderMessageIDMessageServerTimestampToURI(const Account& account,
                                                                            const std::string& unknownSender,
                                                                            const std::string& messageID,
                                                                            const hvx::Value& messageServerTimestamp,
                                                                            const std::string& toURI) = 0;
};

}  // namespace hvx::accounts
