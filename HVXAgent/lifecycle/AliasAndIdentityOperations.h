#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/lifecycle/RegistrationOperationGroups.h"

namespace hvx::lifecycle {

// The account's aliases and the upkeep of its identity, as halvixd installs them. Main queue.
//
// Aliases (AccountAliases.cpp, AliasValidation.cpp): the alias entries in accountInfo, their
// validation statuses, adding (the record's candidate e-mails too) and removing (candidates and
// registered URIs, one re-registration at most), vetting through the authentication center and
// unlinking. Adding and removing need no active registration; validating and unlinking pass the
// registration guard first.
//
// Identity upkeep (IdentityUpkeep.cpp): purging the identity, the credential check, the vetted
// handles query, the region-profile check, the clients' refresh, the two reports and the replay
// of what waited for the first unlock.
class AliasAndIdentityOperations final : public LaterRegistrationOperations {
 public:
  explicit AliasAndIdentityOperations(const RegistrationParts& parts) : parts_(parts) {}

  // ---- identity upkeep and reports ----
  void _refreshRegistration(const Account& account) override;
  void refreshVettedAliases(const Account& account) override;
  void systemDidLeaveFirstDataProtectionLock(const Account& account) override;
  void validateProfile(const Account& account) override;
  void deactivateAndPurgeIdentify(const Account& account) override;
  void validateCredentials(const Account& account, hvx::accounts::ValidateCredentialsCompletion completion) override;
  void reportSpamWithMessagesToURI(const Account& account, const hvx::Value::Array& messages,
                                   const std::string& toURI) override;
  void reportQalmoUnknownSenderMessageIDMessageServerTimestampToURI(const Account& account,
                                                                    const std::string& unknownSender,
                                                                    const std::string& messageID,
                                                                    const hvx::Value& messageServerTimestamp,
                                                                    const std::string& toURI) override;

  // ---- aliases ----
  void addAliases(const Account& account, const std::vector<std::string>& aliases) override;
  void removeAliases(const Account& account, const std::vector<std::string>& aliases) override;
  void validateAliases(const Account& account, const std::vector<std::string>& aliases) override;
  void unvalidateAliases(const Account& account, const std::vector<std::string>& aliases) override;
  void _addAliases(const Account& account, const std::vector<std::string>& aliases) override;
  void _removeAliases(const Account& account, const std::vector<std::string>& aliases) override;
  void _unvalidateAliases(const Account& account, const std::vector<std::string>& aliases) override;
  void _validateAliasesValidateAlreadyValid(const Account& account, const std::vector<std::string>& aliases,
                                            bool validateAlreadyValid) override;
  void _setValidationStatusErrorForAliasInfoAddToCurrentHandlesIfNeededForceAdd(
      const Account& account, int64_t status, int64_t error, const std::string& alias,
      const std::optional<hvx::Value>& info, bool addToCurrentHandlesIfNeeded, bool forceAdd) override;

 private:
  const RegistrationParts& parts_;
};

// How a requested alias is compared with the stored ones: without surrounding white space,
// lower-cased, and a phone number in its canonical form. Empty results are dropped. Pure.
std::string aliasRequestForm(const std::string& alias);
std::vector<std::string> aliasRequestForms(const std::vector<std::string>& aliases);

}  // namespace hvx::lifecycle
