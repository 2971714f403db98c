#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "HVXAgent/accounts/api/HVXDAccount.h"
#include "HVXAgent/pairing/api/HVXPairingManagerDelegate.h"
#include "platform/base/UniqueFunction.h"
#include "platform/foundation/HVXRegistrationStatus.h"
#include "platform/value/Date.h"
#include "platform/value/Value.h"

class HVXDaemonListenerProtocol;
class HVXRegistrationPushHandler;
class QLTimer;

namespace hvx::accounts {

// The daemon's record of one account: one login on one service, persisted as its accountInfo
// dictionary, which the registry stores under the unique ID in the service's preference domain.
// Every change of accountInfo that clients should see goes through the defaults write, which
// tells them at once, key by key, and once more, coalesced, 2 s after the first of a burst.
//
// The record holds every field of the account, the registration side's included; the
// registration behaviour itself is forwarded to AccountRegistrationSide. All state belongs to
// the main queue and every member runs there (the unique ID may be read on any thread).
class HVXDAccount final : public ::HVXDAccount,
                          public HVXPairingManagerDelegate,
                          public std::enable_shared_from_this<HVXDAccount> {
 public:
  using SetupHandler = hvx::UniqueFunction<void(const std::shared_ptr<::HVXDAccount>&)>;
  using AccountList = std::vector<std::shared_ptr<::HVXDAccount>>;

  using WorkingFlags = AccountWorkingFlags;

  // ---- creation ----
  // An account loaded from the store: the stored accountInfo with its aliases filtered (entries
  // that look like a directory ID dropped unless the service registers with its KS handle; a
  // Vexlo ID account whose only alias is the device's own number on an SMS-identifying device
  // keeps none), the service's current push topic and no legacy "AuthToken". Null, with a
  // warning, for an empty unique ID, a null service or a type other than 0, 1 and 2 (a missing
  // type reads as 0). Nothing is broadcast or saved. Main queue.
  static std::shared_ptr<::HVXDAccount> initWithDictionaryServiceUniqueID(const hvx::ValueDictionary& dictionary,
                                                                          const std::shared_ptr<HVXDService>& service,
                                                                          const std::string& uniqueID);
  // A new primary account from a login: the configuration's entries (when any) with the login
  // (when non-empty), service identifier, push topic and type set. Null, with a warning, for an
  // empty unique ID, an invalid type, a null service or an ad hoc service. Main queue.
  static std::shared_ptr<HVXDAccount> initWithLoginIDServiceUniqueIDAccountTypeAccountConfig(
      const std::optional<std::string>& loginID, const std::shared_ptr<HVXDService>& service,
      const std::string& uniqueID, int64_t accountType, const std::optional<hvx::ValueDictionary>& accountConfig);
  // A new ad hoc account hanging off the registry's account `primaryAccount` (a unique ID): as
  // above on any service, with the primary's service identifier and unique ID stored. Null, with
  // a warning, also when the primary unique ID is empty or the registry does not know it. Main
  // queue.
  static std::shared_ptr<HVXDAccount> initAdHocAccountWithLoginIDServiceUniqueIDAccountTypeAccountConfigPrimaryAccount(
      const std::optional<std::string>& loginID, const std::shared_ptr<HVXDService>& service,
      const std::string& uniqueID, int64_t accountType, const std::optional<hvx::ValueDictionary>& accountConfig,
      const std::optional<std::string>& primaryAccount);

  ~HVXDAccount() override;
  HVXDAccount(const HVXDAccount&) = delete;
  HVXDAccount& operator=(const HVXDAccount&) = delete;

  // ---- ::HVXDAccount: fields and derived values ----
  std::string uniqueID() const override { return uniqueID_; }
  std::shared_ptr<HVXDService> service() const override { return service_; }
  std::optional<std::string> serviceType() const override;
  int64_t accountType() const override;
  std::optional<std::string> loginID() const override;
  std::optional<std::string> displayName() const override;
  hvx::ValueDictionary accountInfo() const override { return accountInfo_; }
  int64_t registrationStatus() const override;
  int64_t registrationError() const override;
  int64_t registrationErrorReason() const override;
  bool isRegistered() const override { return registrationStatus() == HVXRegistrationStatusRegistered; }
  bool isEnabled() const override;
  bool isAdHocAccount() const override;
  bool isUserDisabled() const override;
  bool hasEverRegistered() const override;
  std::vector<std::string> vettedAliases() const override;
  std::optional<std::string> ksID() const override;
  std::optional<std::string> ksHandle() const override;
  std::vector<std::string> uris() const override;
  std::vector<std::string> aliasStrings() const override;
  std::vector<std::string> aliases() const override;
  std::shared_ptr<HVXVexloRegistration> registration() const override { return registrationInfo_; }
  std::shared_ptr<HVXVexloRegistration> primaryRegistration() const override;
  AccountList adHocAccounts() const override;
  std::shared_ptr<::HVXDAccount> primaryAccount() const override;
  std::optional<std::string> primaryAccountUniqueID() const override;
  std::string primaryServiceName() const override;
  AccountList accountAndAdHocAccounts() const override;
  std::shared_ptr<::HVXDAccount> superAccount() const override;
  AccountList linkedAccounts() const override;
  bool isUsableForSending() const override;
  bool shouldRegisterUsingKSHandle() const override;
  bool shouldAutoRegisterAllHandles() const override;
  std::optional<hvx::Value::Array> dependentRegistrations() const override;
  std::optional<hvx::ValueDictionary> defaultPairedDependentRegistration() const override;
  std::optional<hvx::ValueDictionary> dependentRegistrationMatchingUUID(const std::string& uniqueID) const override;
  bool hasDependentRegistrationWithURIToken(const std::optional<std::string>& uri,
                                            const std::optional<hvx::Data>& token) const override;
  void findDeviceUniqueIDBtIDForURIToken(std::optional<std::string>& deviceUniqueID, std::optional<std::string>& btID,
                                         const std::optional<std::string>& uri,
                                         const std::optional<hvx::Data>& token) const override;
  std::optional<std::string> fromIDForCBUUID(const std::optional<std::string>& cbUUID) const override;
  // The other devices: the server's entries for this service without this device, the paired
  // companion when the server does not list it and (unless `onlyDefault`) the other paired
  // devices, one entry per device ID (the latest registration wins). With `onlyDefault` only the
  // active paired device. Built anew on each call. Main queue.
  hvx::Value::Array _dependentRegistrationsForDefaultPairedDevice(bool onlyDefault) const;
  // An entry's device ID: its non-empty identifier override, else its private data's unique ID.
  static std::optional<std::string> deviceIDOfEntry(const hvx::Value& entry);

  // ---- HVXPairingManagerDelegate: paired-device changes told to the service's clients ----
  void didAddPairedDevice(const std::optional<hvx::ValueDictionary>& device) override;
  void didRemovePairedDevice(const std::optional<hvx::ValueDictionary>& device) override;
  void didUpdatePairedDevice(const std::optional<hvx::ValueDictionary>& device) override;
  void didUpdateProtocolForPairedDevice(const std::optional<hvx::ValueDictionary>& device) override;
  // Calls `block` with the proxy of the service's clients (any listener); nothing for no block
  // or no proxy. Main queue.
  void _notifyClientDelegatesWithBlock(const std::function<void(HVXDaemonListenerProtocol&)>& block) const;
  void _notifyDelegatesAddedLocalDevice(const std::optional<hvx::ValueDictionary>& device) const;
  std::string smallDescription() const override;
  std::string description() const override;
  hvx::ValueDictionary accountSetupInfo() const override;

  // ---- ::HVXDAccount: accountInfo and state ----
  void setObjectForKey(const std::optional<hvx::Value>& object, const std::optional<std::string>& key) override;
  void setIsUserDisabled(bool disabled) override;
  void setLoginID(const std::optional<std::string>& loginID) override;
  void setDisplayName(const std::optional<std::string>& displayName) override;
  void clearDisplayName() override;
  void setIsBeingRemoved(bool beingRemoved) override { isBeingRemoved_ = beingRemoved; }
  bool isBeingRemoved() const override { return isBeingRemoved_; }
  bool pendingDependantCheck() const override { return fields_.flags.pendingDependantCheck; }
  void setPendingDependantCheck(bool pending) override { fields_.flags.pendingDependantCheck = pending; }
  void authenticationChanged() override;
  void cleanupAccount() override;
  bool hasAliasURI(const std::optional<std::string>& uri) const override;
  std::optional<hvx::Value> _certForFromURI(const std::string& fromURI) const override;
  bool wasDisabledAutomatically() const override { return disabledAutomatically_; }
  void setWasDisabledAutomatically(bool disabled) override { disabledAutomatically_ = disabled; }
  void _broadcastAccountMessageBlock(const std::function<void(const std::shared_ptr<::HVXDAccount>&)>& block) override;
  void setupAccountWithCompletionBlock(SetupHandler completion) override;
  void _updateAccountWithAccountInfo(const hvx::ValueDictionary& accountInfo) override;
  void _writeAccountDefaultsForce(const hvx::ValueDictionary& defaults, bool force) override;
  void writeAccountDefaults(const hvx::ValueDictionary& defaults) override { _writeAccountDefaultsForce(defaults, false); }

  // ---- ::HVXDAccount: registration lifecycle, forwarded to AccountRegistrationSide ----
  void activateRegistration() override;
  void deactivateRegistration() override;
  void registerAccount() override;
  void refreshAdHocServiceNames() override;
  void _reregisterAndReProvision() override;
  void _issueDependantCheck() override;
  void _updateHandles(bool force) override;
  void gdrReAuthenticateIfNecessary() override;
  void reIdentify() override;
  void reregister() override;
  void validateCredentialsWithDeliveryCompletionBlock(ValidateCredentialsCompletion completion) override;
  void unregisterAccount() override;
  void authenticateAccount() override;
  void passwordUpdated() override;
  void updateAuthorizationCredentialsToken(const std::optional<std::string>& profileID,
                                           const std::optional<std::string>& token) override;
  void validateProfile() override;
  void _reregisterAndReidentify(bool reidentify) override;
  void deactivateAndPurgeIdentify() override;
  void setRegistrationStatusErrorAlertInfo(int64_t status, int64_t error,
                                           const std::optional<hvx::Value>& alertInfo) override;
  void _updateRegistrationStatusWithErrorInfo(int64_t error, const std::optional<hvx::Value>& info) override;
  bool isDeviceRegistered() override;
  void _ignoreIncomingPushes() override;
  void _stopRegistrationAgent() override;
  void addAliases(const std::vector<std::string>& aliases) override;
  void removeAliases(const std::vector<std::string>& aliases) override;
  void validateAliases(const std::vector<std::string>& aliases) override;
  void unvalidateAliases(const std::vector<std::string>& aliases) override;
  int64_t validationStatusForAlias(const std::string& alias) override;
  void reportSpamWithMessagesToURI(const hvx::Value::Array& messages, const std::string& toURI) override;
  void reportQalmoUnknownSenderMessageIDMessageServerTimestampToURI(const std::string& unknownSender,
                                                                    const std::string& messageID,
                                                                    const hvx::Value& messageServerTimestamp,
                                                                    const std::string& toURI) override;

  // ---- set-up helpers ----
  // The alias repair run by the set-up: drops unvalidated, failed and badly formatted aliases
  // (and, on a Vexlo ID account, the device's own tracked number) and adds the sentinel alias a
  // registered messaging or calling account on an SMS-identifying device lacks. Writes only
  // when something changed. Main queue.
  void _cleanupAccount();
  // What the peer-ID manager tells every account after each finished query: the account's own
  // queries' server errors make it (or its primary) register or identify again, or warn about
  // the clock. Main queue.
  void peerQueryCompleted(const std::string& fromURI, const std::optional<std::string>& service,
                          const std::optional<hvx::Value>& errors);

  // ---- client events ----
  // Sends, for each key of the dictionary that has an event of its own, that event to the
  // clients of this account and of each of its ad hoc accounts (the null marker travels as
  // null). Nothing for none. Main queue.
  void _notifyListenersWithChanges(const std::optional<hvx::ValueDictionary>& changes);
  // Sends account:accountInfoChanged: with accountSetupInfo to every client of the service and
  // ends the pending coalesced broadcast. Main queue.
  void _broadcastAccountInfoChanged();

  // ---- the registration side's fields ----
  AccountRegistrationFields& registrationFields() override { return fields_; }
  const AccountRegistrationFields& registrationFields() const override { return fields_; }
  void setRegistration(std::shared_ptr<HVXVexloRegistration> registration) override {
    registrationInfo_ = std::move(registration);
  }
  bool duringInit() const override { return duringInit_; }
  bool createdDuringSetup() const override { return createdDuringSetup_; }
  void setCreatedDuringSetup(bool created) { createdDuringSetup_ = created; }
  bool pendingAccountInfoBroadcast() const { return pendingAccountInfoBroadcast_; }
  WorkingFlags& workingFlags() { return fields_.flags; }
  const WorkingFlags& workingFlags() const { return fields_.flags; }
  std::vector<SetupHandler> takeSetupHandlers() override;
  const std::shared_ptr<HVXRegistrationPushHandler>& pushHandler() const { return fields_.pushHandler; }
  void setPushHandler(std::shared_ptr<HVXRegistrationPushHandler> handler) { fields_.pushHandler = std::move(handler); }
  const std::shared_ptr<QLTimer>& restoreTimer() const { return fields_.restoreTimer; }
  void setRestoreTimer(std::shared_ptr<QLTimer> timer) { fields_.restoreTimer = std::move(timer); }
  const std::optional<hvx::Date>& dateOfLastHandlesCheck() const { return fields_.dateOfLastHandlesCheck; }
  void setDateOfLastHandlesCheck(std::optional<hvx::Date> date) { fields_.dateOfLastHandlesCheck = date; }
  std::optional<std::set<std::string>>& localServices() { return localServices_; }
  // Clears the nine working flags.
  void _resetVariables() { fields_.flags = WorkingFlags{}; }

 private:
  struct PrivateTag {};

 public:
  HVXDAccount(PrivateTag, std::shared_ptr<HVXDService> service, std::string uniqueID, hvx::ValueDictionary accountInfo);

 private:
  static std::shared_ptr<HVXDAccount> _initWithLoginIDServiceUniqueIDAccountTypeAccountConfigPrimaryAccountIsAdHocAccount(
      const std::optional<std::string>& loginID, const std::shared_ptr<HVXDService>& service,
      const std::string& uniqueID, int64_t accountType, const std::optional<hvx::ValueDictionary>& accountConfig,
      const std::optional<std::string>& primaryAccount, bool isAdHocAccount);

  // Keeps the stored aliases a loaded account may keep.
  void filterStoredAliases();
  // Run by every initialiser as its last step.
  void _setupAccount();
  void migrateStoredErrorReason();
  // The teardown's unregistrations, through the instances that exist (it creates none).
  void tearDownRegistrations();

  // The write and the update, carrying the accounts already reached so that ad hoc and linked
  // accounts that list each other end.
  void writeDefaultsReaching(const hvx::ValueDictionary& defaults, bool force, std::set<std::string>& reached);
  void updateWithAccountInfoReaching(const hvx::ValueDictionary& accountInfo, std::set<std::string>& reached);
  void applyAliasDifference(const hvx::ValueDictionary& accountInfo);
  void scheduleAccountInfoBroadcast();
  // The accounts of the service that match this one (same type; Vexlo ID: same login ignoring
  // case).
  AccountList matchingAccountsOnService(const std::shared_ptr<HVXDService>& service) const;
  const hvx::ValueDictionary* registrationInfoDictionary() const;

  hvx::ValueDictionary accountInfo_;
  std::shared_ptr<HVXVexloRegistration> registrationInfo_;
  const std::shared_ptr<HVXDService> service_;
  const std::string uniqueID_;
  std::optional<std::vector<SetupHandler>> setupHandlers_;
  std::optional<std::set<std::string>> localServices_;
  bool disabledAutomatically_ = false;
  bool duringInit_ = false;
  bool createdDuringSetup_ = false;
  AccountRegistrationFields fields_;
  bool pendingAccountInfoBroadcast_ = false;
  bool isBeingRemoved_ = false;
};

}  // namespace hvx::accounts
