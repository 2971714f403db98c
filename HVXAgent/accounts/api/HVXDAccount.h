#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/accounts/api/AccountRegistrationFields.h"
#include "HVXAgent/accounts/api/AccountSendSide.h"
#include "HVXAgent/accounts/api/ValidateCredentialsAnswer.h"
#include "platform/base/UniqueFunction.h"
#include "platform/value/Data.h"
#include "platform/value/Value.h"
#include "platform/value/ValueDictionary.h"

class HVXDAccountSendMessageContext;
class HVXDService;
class HVXProtobuf;
class HVXSendParameters;
class HVXVexloRegistration;

// One account: one login on one service. What the daemon core, the restrictions and the account
// registry ask of it; the account subsystem implements it. Shared by the registry and whoever
// holds it; main queue unless said.
class HVXDAccount {
 public:
  virtual ~HVXDAccount() = default;

  // ---- fields and derived values ----
  virtual std::string uniqueID() const = 0;                      // the account's GUID key; any thread
  virtual std::shared_ptr<HVXDService> service() const = 0;      // compared by identity
  virtual std::optional<std::string> serviceType() const = 0;    // registration service type
  virtual int64_t accountType() const = 0;                       // 0 phone number, 1 Vexlo ID, 2 Local
  virtual std::optional<std::string> loginID() const = 0;        // may be empty or absent
  virtual std::optional<std::string> displayName() const = 0;    // the caller ID; absent when none
  virtual hvx::ValueDictionary accountInfo() const = 0;          // a copy of the persisted dictionary
  virtual int64_t registrationStatus() const = 0;                // -1, 1..5; 0 when none is stored
  virtual int64_t registrationError() const = 0;                 // internal error code; -1 when none is stored
  virtual int64_t registrationErrorReason() const = 0;           // client-visible reason; -1 when none is stored
  virtual bool isRegistered() const = 0;                         // status 5
  virtual bool isEnabled() const = 0;                            // the registry's enabled set holds it
  virtual bool isAdHocAccount() const = 0;
  virtual bool isUserDisabled() const = 0;
  virtual bool hasEverRegistered() const = 0;
  virtual std::vector<std::string> vettedAliases() const = 0;
  virtual std::optional<std::string> ksID() const = 0;
  virtual std::optional<std::string> ksHandle() const = 0;
  virtual std::vector<std::string> uris() const = 0;             // registered URIs of the primary record
  virtual std::vector<std::string> aliasStrings() const = 0;     // those URIs without their type prefix
  // The stored alias entries' non-empty aliases in stored order, phone numbers in canonical form.
  virtual std::vector<std::string> aliases() const = 0;
  virtual std::shared_ptr<HVXVexloRegistration> registration() const = 0;
  virtual std::shared_ptr<HVXVexloRegistration> primaryRegistration() const = 0;  // an ad hoc account's primary's
  virtual std::vector<std::shared_ptr<HVXDAccount>> adHocAccounts() const = 0;    // possibly empty
  virtual std::shared_ptr<HVXDAccount> primaryAccount() const = 0;                // null for a primary account
  virtual std::optional<std::string> primaryAccountUniqueID() const = 0;
  // The primary service's identifier for an ad hoc account, else the own service's.
  virtual std::string primaryServiceName() const = 0;
  // The account itself, then its ad hoc accounts.
  virtual std::vector<std::shared_ptr<HVXDAccount>> accountAndAdHocAccounts() const = 0;
  // The account of the super service with the same type (sub-services only); null when none.
  virtual std::shared_ptr<HVXDAccount> superAccount() const = 0;
  virtual std::vector<std::shared_ptr<HVXDAccount>> linkedAccounts() const = 0;   // empty when none
  virtual bool isUsableForSending() const = 0;
  virtual bool shouldRegisterUsingKSHandle() const = 0;
  virtual bool shouldAutoRegisterAllHandles() const = 0;
  virtual std::optional<hvx::Value::Array> dependentRegistrations() const = 0;    // none when none
  virtual std::optional<hvx::ValueDictionary> defaultPairedDependentRegistration() const = 0;
  // The first of dependentRegistrations whose device ID equals the argument ignoring case;
  // none when none does.
  virtual std::optional<hvx::ValueDictionary> dependentRegistrationMatchingUUID(const std::string& uniqueID) const = 0;
  // dependentRegistrationHasDependentRegistrationWithURIToken over dependentRegistrations.
  virtual bool hasDependentRegistrationWithURIToken(const std::optional<std::string>& uri,
                                                    const std::optional<hvx::Data>& token) const = 0;
  // dependentRegistrationFindDeviceUniqueIDBtIDForURIToken over dependentRegistrations; nothing
  // for a missing URI or token.
  virtual void findDeviceUniqueIDBtIDForURIToken(std::optional<std::string>& deviceUniqueID,
                                                 std::optional<std::string>& btID,
                                                 const std::optional<std::string>& uri,
                                                 const std::optional<hvx::Data>& token) const = 0;
  // The from-ID of the other device whose stored Bluetooth identifier is `cbUUID` and which the
  // paired-device delivery has locked to it (or to its session); none otherwise.
  virtual std::optional<std::string> fromIDForCBUUID(const std::optional<std::string>& cbUUID) const = 0;
  // Lookups on a snapshot of a device list; they touch only their arguments, any queue.
  // True when some entry has exactly the push token and an identity with the URI ignoring case;
  // false for a missing URI or token.
  static bool dependentRegistrationHasDependentRegistrationWithURIToken(const std::optional<hvx::Value::Array>& list,
                                                                        const std::optional<std::string>& uri,
                                                                        const std::optional<hvx::Data>& token);
  // For the entries with the push token and an identity with the URI: the default paired device
  // gives the placeholder ID in both out-parameters and ends the walk; any other sets its unique
  // ID and Bluetooth identifier, the last such match winning. Unmatched out-parameters keep
  // their values; nothing for a missing list.
  static void dependentRegistrationFindDeviceUniqueIDBtIDForURIToken(const std::optional<hvx::Value::Array>& list,
                                                                     std::optional<std::string>& deviceUniqueID,
                                                                     std::optional<std::string>& btID,
                                                                     const std::optional<std::string>& uri,
                                                                     const std::optional<hvx::Data>& token);
  virtual std::string smallDescription() const = 0;  // "<service:login:type:uniqueID:registered>"
  virtual std::string description() const = 0;       // the long form, with record and linked accounts

  // accountInfo with the unique ID and the service identifier added: the payload of the account
  // events and the per-account entry of a client's setup dictionary.
  virtual hvx::ValueDictionary accountSetupInfo() const = 0;

  // ---- accountInfo and state ----
  // Writes one entry directly (no notification, no save); a missing object or key is refused
  // with a warning.
  virtual void setObjectForKey(const std::optional<hvx::Value>& object, const std::optional<std::string>& key) = 0;
  // Writes the user-disabled mark through the defaults write (listeners told, save scheduled).
  virtual void setIsUserDisabled(bool disabled) = 0;
  // A login differing other than in letter case is stored lower-cased (not broadcast, not saved
  // until the next defaults write) and the account registers again; otherwise nothing.
  virtual void setLoginID(const std::optional<std::string>& loginID) = 0;
  // Writes a new display name when it is one of the aliases and differs other than in letter
  // case; otherwise nothing (logged).
  virtual void setDisplayName(const std::optional<std::string>& displayName) = 0;
  // Removes the display name through the defaults write; nothing when there is none.
  virtual void clearDisplayName() = 0;
  // While set, every accountInfo write is refused.
  virtual void setIsBeingRemoved(bool beingRemoved) = 0;
  virtual bool isBeingRemoved() const = 0;
  // The registration side's mark that a dependent-registrations check waits.
  virtual bool pendingDependantCheck() const = 0;
  virtual void setPendingDependantCheck(bool pending) = 0;
  // Only logs; the handlers of a changed token or password call it.
  virtual void authenticationChanged() = 0;
  // Cancels the pending delayed broadcast of accountInfo changes.
  virtual void cleanupAccount() = 0;
  // True when the primary registration lists the URI (exact comparison); false for none.
  virtual bool hasAliasURI(const std::optional<std::string>& uri) const = 0;
  // The identity (registration certificate, data) for ID queries from that URI; none without one.
  virtual std::optional<hvx::Value> _certForFromURI(const std::string& fromURI) const = 0;
  // In memory: the restrictions disabled this account.
  virtual bool wasDisabledAutomatically() const = 0;
  virtual void setWasDisabledAutomatically(bool disabled) = 0;
  // Calls `block` once for the account and then once for each ad hoc account, on the caller's
  // queue; nothing without a block.
  virtual void _broadcastAccountMessageBlock(const std::function<void(const std::shared_ptr<HVXDAccount>&)>& block) = 0;
  // Enables the account through the registry and registers it when it should. `completion` (may
  // be null) is called once with the account, at once when the status is already 5 or -1, else
  // when registration ends in either.
  virtual void setupAccountWithCompletionBlock(
      hvx::UniqueFunction<void(const std::shared_ptr<HVXDAccount>&)> completion) = 0;
  // Applies an accountInfo dictionary from a client or the paired device: aliases by
  // difference, the keys outsiders may change through the defaults write, then the linked
  // accounts (each account at most once). An ad hoc account passes it to its primary account.
  virtual void _updateAccountWithAccountInfo(const hvx::ValueDictionary& accountInfo) = 0;
  // The defaults write: when some value differs from the stored one, tells the clients, applies
  // the changes (the null marker or an empty string removes a key), copies them to the ad hoc
  // accounts, schedules the coalesced account-info event and the registry's delayed save. Refused
  // during set-up unless forced, and always while the account is being removed.
  virtual void _writeAccountDefaultsForce(const hvx::ValueDictionary& defaults, bool force) = 0;
  // The defaults write, not forced.
  virtual void writeAccountDefaults(const hvx::ValueDictionary& defaults) = 0;

  // ---- registration lifecycle ----
  virtual void activateRegistration() = 0;
  virtual void deactivateRegistration() = 0;
  virtual void registerAccount() = 0;
  virtual void refreshAdHocServiceNames() = 0;
  virtual void _reregisterAndReProvision() = 0;
  virtual void _issueDependantCheck() = 0;
  virtual void _updateHandles(bool force) = 0;
  virtual void gdrReAuthenticateIfNecessary() = 0;
  // What a registration push asks for: identify and register anew, register again, and check
  // the account's credential with the directory server (the completion gets its answer).
  virtual void reIdentify() = 0;
  virtual void reregister() = 0;
  virtual void validateCredentialsWithDeliveryCompletionBlock(hvx::accounts::ValidateCredentialsCompletion completion) = 0;
  // The other registration operations the daemon's subsystems call, forwarded the same way.
  virtual void unregisterAccount() = 0;
  virtual void authenticateAccount() = 0;
  virtual void passwordUpdated() = 0;
  virtual void updateAuthorizationCredentialsToken(const std::optional<std::string>& profileID,
                                                   const std::optional<std::string>& token) = 0;
  virtual void validateProfile() = 0;
  virtual void _reregisterAndReidentify(bool reidentify) = 0;
  virtual void deactivateAndPurgeIdentify() = 0;
  virtual void setRegistrationStatusErrorAlertInfo(int64_t status, int64_t error,
                                                   const std::optional<hvx::Value>& alertInfo) = 0;
  virtual void _updateRegistrationStatusWithErrorInfo(int64_t error, const std::optional<hvx::Value>& info) = 0;
  virtual bool isDeviceRegistered() = 0;
  virtual void _ignoreIncomingPushes() = 0;
  virtual void _stopRegistrationAgent() = 0;
  virtual void addAliases(const std::vector<std::string>& aliases) = 0;
  virtual void removeAliases(const std::vector<std::string>& aliases) = 0;
  virtual void validateAliases(const std::vector<std::string>& aliases) = 0;
  virtual void unvalidateAliases(const std::vector<std::string>& aliases) = 0;
  virtual int64_t validationStatusForAlias(const std::string& alias) = 0;
  virtual void reportSpamWithMessagesToURI(const hvx::Value::Array& messages, const std::string& toURI) = 0;
  virtual void reportQalmoUnknownSenderMessageIDMessageServerTimestampToURI(const std::string& unknownSender,
                                                                            const std::string& messageID,
                                                                            const hvx::Value& messageServerTimestamp,
                                                                            const std::string& toURI) = 0;

  // ---- sending ----
  // The general send: the arguments go to the installed send side (AccountSendSide) unchanged;
  // while the account's registration is not active the completion gets (9, none, YES) and
  // nothing is sent. Main queue.
  void sendMessageBulkedPayloadFromIDToDestinationsUseDictAsTopLevelDataToEncryptEncryptPayloadWantsResponseExpirationDateCommandWantsDeliveryStatusDeliveryStatusContextMessageUUIDPriorityLocalDeliveryWillSendBlockCompletionBlock(
      const std::optional<hvx::ValueDictionary>& message, const std::optional<hvx::Value::Array>& bulkedPayload,
      const std::string& fromID, const std::vector<std::string>& toDestinations, bool useDictAsTopLevel,
      const std::optional<hvx::Data>& dataToEncrypt, bool encryptPayload, bool wantsResponse,
      const std::optional<hvx::Date>& expirationDate, std::optional<int64_t> command, bool wantsDeliveryStatus,
      const std::optional<hvx::Value>& deliveryStatusContext, const std::optional<hvx::Data>& messageUUID,
      int64_t priority, bool localDelivery, hvx::accounts::AccountMessageSend::WillSend willSendBlock,
      hvx::accounts::AccountMessageSend::Completion completionBlock);
  // The other send operations, each forwarded to the installed send side unchanged (its
  // comments say what each does).
  std::shared_ptr<HVXDAccountSendMessageContext> newSendMessageContext() const;
  void sendMessageWithSendParametersWillSendBlockCompletionBlock(std::shared_ptr<HVXSendParameters> parameters,
                                                                 hvx::accounts::AccountSendCallbacks::WillSend willSend,
                                                                 hvx::accounts::AccountSendCallbacks::Completion completion);
  static void sendMessageWithSendParametersServiceThreadContextWillSendBlockCompletionBlock(
      std::shared_ptr<HVXSendParameters> parameters, std::shared_ptr<HVXDService> service,
      std::shared_ptr<const HVXDAccountSendMessageContext> context,
      hvx::accounts::AccountSendCallbacks::WillSend willSend, hvx::accounts::AccountSendCallbacks::Completion completion);
  void _sendRemotelyWithSendParametersDataProtobufWillSendBlockCompletionBlock(
      std::shared_ptr<HVXSendParameters> parameters, std::optional<hvx::Data> data, std::optional<HVXProtobuf> protobuf,
      hvx::accounts::AccountSendCallbacks::WillSend willSend, hvx::accounts::AccountSendCallbacks::Completion completion);
  void decryptMessageDataMyURIFromURITokenEncryptionTypeCompletionBlock(
      const hvx::Data& data, const std::optional<std::string>& myURI, const std::string& fromURI,
      const std::optional<hvx::Data>& token, int64_t encryptionType,
      hvx::accounts::AccountSendCallbacks::DecryptCompletion completion);
  bool shouldIncludeDefaultDeviceAsDestinationForMessageForFromID(const std::optional<std::string>& fromID) const;
  void sendServerMessageCommandCompletionBlock(const std::optional<hvx::ValueDictionary>& payload, int64_t command,
                                               hvx::accounts::AccountSendCallbacks::Completion completion);

  // ---- destination split and local send (defined by the send path's libraries) ----
  // Destination string -> local entry {"bt-id", "device-id", optionally "session-id"}.
  using LocalDestinationMap = std::map<std::string, hvx::ValueDictionary>;
  // Splits destinations into those the paired-device link reaches (local) and those that go
  // through the server (remote, input order); destinations that stand for the user's own paired
  // device and cannot go local, and malformed token destinations, are dropped. Either output may
  // be null. The instance form reads the live account and service (main queue) and takes
  // "session-id" from `extraInformation`; the class form reads only the context (any queue;
  // a null context reads as an account with no devices and a service without local delivery).
  void _splitDestinationsIntoLocalDestinationsRemoteDestinationsExtraInformation(
      const std::vector<std::string>& destinations, LocalDestinationMap* localDestinations,
      std::vector<std::string>* remoteDestinations,
      const std::optional<hvx::ValueDictionary>& extraInformation) const;
  static void _splitDestinationsIntoLocalDestinationsRemoteDestinationsThreadContext(
      const std::vector<std::string>& destinations, LocalDestinationMap* localDestinations,
      std::vector<std::string>* remoteDestinations,
      const std::shared_ptr<const HVXDAccountSendMessageContext>& threadContext);
  // Sends the payload to every device of the local map through the paired-device delivery
  // controller, falling back to the server (within the traffic monitor's daily fall-back budget)
  // for a device the link cannot reach. `completionBlock` (may be empty) is called once, with
  // last call true, on the main queue when every device is finished: (0, none) when every device
  // succeeded, locally or by its fall-back, else (1, the first failure's error). The instance
  // form runs on the main queue; the class form on any queue, with the context's topic and
  // data-protection class.
  void _sendLocallyWithSendParametersUriToLocalDestinationDataProtobufCompletionBlock(
      const HVXSendParameters& sendParameters, const LocalDestinationMap& uriToLocalDestination,
      const std::optional<hvx::Data>& data, const std::optional<HVXProtobuf>& protobuf,
      hvx::accounts::AccountMessageSend::Completion completionBlock);
  static void _sendLocallyWithSendParametersServiceUriToLocalDestinationDataProtobufThreadContextCompletionBlock(
      const HVXSendParameters& sendParameters, const std::shared_ptr<HVXDService>& service,
      const LocalDestinationMap& uriToLocalDestination, const std::optional<hvx::Data>& data,
      const std::optional<HVXProtobuf>& protobuf,
      const std::shared_ptr<const HVXDAccountSendMessageContext>& threadContext,
      hvx::accounts::AccountMessageSend::Completion completionBlock);

  // ---- the registration side's state, declared with the account (main queue) ----
  virtual hvx::accounts::AccountRegistrationFields& registrationFields() = 0;
  virtual const hvx::accounts::AccountRegistrationFields& registrationFields() const = 0;
  bool isRegistrationActive() const { return registrationFields().flags.isRegistrationActive; }
  // Attaches the record (none detaches it).
  virtual void setRegistration(std::shared_ptr<HVXVexloRegistration> registration) = 0;
  // The account is being made from its stored info (its set-up runs).
  virtual bool duringInit() const = 0;
  // The account was made while the device was being set up: migration and restore do not
  // register it again.
  virtual bool createdDuringSetup() const = 0;
  // Hands over the stored client set-up callbacks, most recently stored first, and forgets them.
  virtual std::vector<hvx::UniqueFunction<void(const std::shared_ptr<HVXDAccount>&)>> takeSetupHandlers() = 0;
};
