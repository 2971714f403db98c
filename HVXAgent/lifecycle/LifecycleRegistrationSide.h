/*
 * Forwards the calls an account makes about its registration to the operation group that carries
 * them out. Activation, the requests and the later operations are reached through the pointers in
 * parts_, so a replacement given to create takes effect without any change here. Status, record
 * upkeep and handle updates are called on the members themselves, and the dependent checks through
 * dependents_. The callback groups sit beside them and reach their neighbours through the same
 * parts_, so the whole object has to stay in one place while it is in use.
 */
#pragma once

#include <memory>

#include "HVXAgent/accounts/api/AccountRegistrationSide.h"
#include "HVXAgent/lifecycle/AccountRegistrationStatus.h"
#include "HVXAgent/lifecycle/AliasAndIdentityOperations.h"
#include "HVXAgent/lifecycle/AuthenticationCallbacks.h"
#include "HVXAgent/lifecycle/HandleUpdates.h"
#include "HVXAgent/lifecycle/ProfilePushCallbacks.h"
#include "HVXAgent/lifecycle/RegistrationActivation.h"
#include "HVXAgent/lifecycle/RegistrationControllerCallbacks.h"
#include "HVXAgent/lifecycle/RegistrationInfoMaintenance.h"
#include "HVXAgent/lifecycle/RegistrationRequests.h"

namespace hvx::lifecycle {

// Declared without its definition, which is enough here because listenerFor just names it inside a
// shared_ptr.
class AccountRegistrationListener;

// The account's registration side as halvixd installs it: the status, the record upkeep, the
// handle updates, activation, the registration requests, the callbacks, the aliases and the
// identity upkeep; the dependent-registrations check is handed in. Main queue.
class LifecycleRegistrationSide final : public hvx::accounts::AccountRegistrationSide {
 public:
  // `dependents` (null: an inert one) provides the dependent-registrations check; `later`,
  // `activation` and `requests` replace the built groups (null: those).
  static std::shared_ptr<LifecycleRegistrationSide> create(
      std::unique_ptr<LaterRegistrationOperations> later = nullptr,
      std::unique_ptr<DependentCheckOperations> dependents = nullptr,
      std::unique_ptr<ActivationOperations> activation = nullptr,
      std::unique_ptr<RegistrationRequestOperations> requests = nullptr);

  // The account's listener object, made and kept on the account on first use.
  std::shared_ptr<AccountRegistrationListener> listenerFor(const Account& account);

  // Hands out a reference into this object, so a caller must not keep it longer than it keeps the
  // side itself.
  const RegistrationParts& parts() const { return parts_; }
  // The record upkeep and the handle updates have no replacement parameter in create, so these two
  // accessors return the members directly.
  RegistrationInfoMaintenance& recordUpkeep() { return record_; }
  HandleUpdates& handleUpdates() { return handles_; }

  // ---- AccountRegistrationSide ----
  void activateRegistration(const Account& account) override { parts_.activation->activateRegistration(account); }
  // Goes through parts_ so that activation and deactivation land on the same group. That matters
  // because deactivation gives back the listeners, push handler and tracking that activation set
  // up.
  void deactivateRegistration(const Account& account) override { parts_.activation->deactivateRegistration(account); }
  void registerAccount(const Account& account) override { parts_.requests->registerAccount(account); }
  void unregisterAccount(const Account& account) override { parts_.requests->unregisterAccount(account); }
  void authenticateAccount(const Account& account) override { parts_.requests->authenticateAccount(account); }
  void passwordUpdated(const Account& account) override { parts_.requests->passwordUpdated(account); }
  void updateAuthorizationCredentialsToken(const Account& account, const std::optional<std::string>& profileID,
                                           const std::optional<std::string>& token) override {
    parts_.requests->updateAuthorizationCredentialsToken(account, profileID, token);
  }
  // Profile and credential validation, aliases, the purge and the message reports share the later
  // group, so one replacement object stands in for them together.
  void validateProfile(const Account& account) override { parts_.later->validateProfile(account); }
  void refreshAdHocServiceNames(const Account& account) override { record_.refreshAdHocServiceNames(account); }
  void reregisterAndReProvision(const Account& account) override { parts_.requests->reregisterAndReProvision(account); }
  // The reidentify flag is passed on unchanged. ProfilePushCallbacks::emailConfirmed shows both
  // uses: true when the server asks for a new signature, false when it asks for a new
  // registration.
  void reregisterAndReidentify(const Account& account, bool reidentify) override {
    parts_.requests->reregisterAndReidentify(account, reidentify);
  }
  void deactivateAndPurgeIdentify(const Account& account) override { parts_.later->deactivateAndPurgeIdentify(account); }
  // Taken from dependents_, the object handed to create, and not from a group built as a member.
  void issueDependantCheck(const Account& account) override { dependents_->issueDependantCheck(account); }
  // The force flag comes from the caller here, whereas the push callbacks in ProfilePushCallbacks
  // pass true themselves.
  void updateHandles(const Account& account, bool force) override { handles_.updateHandles(account, force); }
  void gdrReAuthenticateIfNecessary(const Account& account) override { dependents_->gdrReAuthenticateIfNecessary(account); }
  void reIdentify(const Account& account) override { parts_.requests->reIdentify(account); }
  void reregister(const Account& account) override { parts_.requests->reregister(account); }
  // The completion is taken by value and moved on, so the later group becomes its holder and
  // nothing here may use it after the call.
  void validateCredentials(const Account& account, hvx::accounts::ValidateCredentialsCompletion completion) override {
    parts_.later->validateCredentials(account, std::move(completion));
  }
  // Status changes go to status_ directly; RegistrationActivation reports through parts_.status
  // instead.
  void setRegistrationStatusErrorAlertInfo(const Account& account, int64_t status, int64_t error,
                                           const std::optional<hvx::Value>& alertInfo) override {
    status_.setRegistrationStatusErrorAlertInfo(account, status, error, alertInfo);
  }
  void updateRegistrationStatusWithErrorInfo(const Account& account, int64_t error,
                                             const std::optional<hvx::Value>& info) override {
    status_.updateRegistrationStatusWithErrorInfo(account, error, info);
  }
  // Answered by the record upkeep. Activation, deactivation and the device push ask the same
  // question through parts_.record before choosing a branch.
  bool isDeviceRegistered(const Account& account) override { return record_.isDeviceRegistered(account); }
  void ignoreIncomingPushes(const Account& account) override { parts_.activation->ignoreIncomingPushes(account); }
  // Also a step inside deactivateRegistration. Called alone it leaves the account's active flag,
  // listeners and push handler as they are.
  void stopRegistrationAgent(const Account& account) override { parts_.activation->stopRegistrationAgent(account); }
  void addAliases(const Account& account, const std::vector<std::string>& aliases) override {
    parts_.later->addAliases(account, aliases);
  }
  void removeAliases(const Account& account, const std::vector<std::string>& aliases) override {
    parts_.later->removeAliases(account, aliases);
  }
  void validateAliases(const Account& account, const std::vector<std::string>& aliases) override {
    parts_.later->validateAliases(account, aliases);
  }
  void unvalidateAliases(const Account& account, const std::vector<std::string>& aliases) override {
    parts_.later->unvalidateAliases(account, aliases);
  }
  int64_t validationStatusForAlias(const Account& account, const std::string& alias) override;
  void reportSpamWithMessagesToURI(const Account& account, const hvx::Value::Array& messages,
                                   const std::string& toURI) override {
    parts_.later->reportSpamWithMessagesToURI(account, messages, toURI);
  }
  void reportQalmoUnknownSenderMessageIDMessageServerTimestampToURI(const Account& account,
                                                                    const std::string& unknownSender,
                                                                    const std::string& messageID,
                                                                    const hvx::Value& messageServerTimestamp,
                                                                    const std::string& toURI) override {
    parts_.later->reportQalmoUnknownSenderMessageIDMessageServerTimestampToURI(account, unknownSender, messageID,
                                                                         messageServerTimestamp, toURI);
  }

 private:
  // The constructor is public so that a function such as make_shared can call it, but it needs
  // this private type as its first argument. Outside code cannot name the type, which leaves
  // create as the way in and a shared_ptr as the holder.
  struct PrivateTag {};

 public:
  LifecycleRegistrationSide(PrivateTag, std::unique_ptr<LaterRegistrationOperations> later,
                            std::unique_ptr<DependentCheckOperations> dependents,
                            std::unique_ptr<ActivationOperations> activation,
                            std::unique_ptr<RegistrationRequestOperations> requests);

 private:
  // Owns a group handed in to replace the built one, or is null. The replacements are declared
  // ahead of parts_ and the groups, so they are constructed before them and destroyed after them,
  // and a pointer to a replacement stays valid for as long as a group might follow it.
  std::unique_ptr<LaterRegistrationOperations> laterReplacement_;
  std::unique_ptr<DependentCheckOperations> dependents_;
  std::unique_ptr<ActivationOperations> activationReplacement_;
  std::unique_ptr<RegistrationRequestOperations> requestsReplacement_;
  // The table of pointers through which the groups find each other. ProfilePushCallbacks, for one,
  // keeps a reference to it and not a copy, so it must be declared before the groups and must not
  // move in memory. Reordering these members changes which of them are alive during construction
  // and destruction.
  RegistrationParts parts_;
  AccountRegistrationStatus status_;
  RegistrationInfoMaintenance record_;
  HandleUpdates handles_;
  // Present even when a replacement was handed in; the forwarding methods above follow
  // parts_.activation and parts_.requests, not these two members.
  RegistrationActivation activation_;
  RegistrationRequests requests_;
  AliasAndIdentityOperations aliasesAndIdentity_;
  // The callback groups are declared last, so they are destroyed first, while the groups they call
  // are still alive.
  RegistrationControllerCallbacks controllerCallbacks_;
  AuthenticationCallbacks authenticationCallbacks_;
  ProfilePushCallbacks profilePushCallbacks_;
};

}  // namespace hvx::lifecycle
