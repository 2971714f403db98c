#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "HVXAgent/core/HVXDService.h"
#include "HVXAgent/core/api/DaemonRequestFrame.h"
#include "HVXAgent/core/api/HVXDServiceController.h"
#include "HVXAgent/core/api/HVXDaemonListenerProtocol.h"
#include "HVXAgent/core/clients/HVXDaemonClientRegistry.h"
#include "platform/error/HVXError.h"
#include "platform/foundation/HVXAccountType.h"
#include "platform/foundation/HVXServiceProperties.h"
#include "platform/strings/AsciiCase.h"
#include "tests/HVXAgent/accounts/fakes/FakeAccount.h"
#include "tests/HVXAgent/accounts/fakes/StubAccountController.h"
#include "tests/HVXAgent/core/fakes/QuietDaemonListener.h"

namespace account_requests_fakes {

// A listener that ignores every event.
using IgnoringListener = hvx::core::testing::QuietDaemonListener;

// The caller's listener: the set-up answers it hears, as "uniqueID|transactionID|error"; the
// support-plan and registration-control answers as "care|requestID|error",
// "control|requestID|error" and "status|state|requestID|error" (the error as domain:code).
class SetupAnswersListener final : public IgnoringListener {
 public:
  // Answers stay in order of arrival and pile up until the test clears them, so a table-driven
  // test has to empty this between its cases.
  std::vector<std::string> answers;
  std::vector<std::string> requestAnswers;

  // An error of code 5 in domain "D" gives "D:5", and no error gives "nil". The domain is part of
  // the text, so equal codes from different domains stay distinct.
  static std::string describeError(const std::optional<HVXError>& error) {
    return error ? error->domain() + ":" + std::to_string(error->code()) : std::string("nil");
  }
  void vexlocareResponseForRequestIDWithError(const std::optional<std::string>& requestID,
                                              const std::optional<HVXError>& error) override {
    requestAnswers.push_back("care|" + requestID.value_or("nil") + "|" + describeError(error));
  }
  void registrationControlResponseForRequestIDWithError(const std::optional<std::string>& requestID,
                                                        const std::optional<HVXError>& error) override {
    requestAnswers.push_back("control|" + requestID.value_or("nil") + "|" + describeError(error));
  }
  // The state follows the tag, ahead of the request ID: state 2 for request "R" without an error
  // reads "status|2|R|nil".
  void registrationControlStatusResponseForRequestIDRequestIDWithError(int64_t state,
                                                                       const std::optional<std::string>& requestID,
                                                                       const std::optional<HVXError>& error) override {
    requestAnswers.push_back("status|" + std::to_string(state) + "|" + requestID.value_or("nil") + "|" +
                             describeError(error));
  }

  // Unlike the request answers, this keeps the error's code without its domain: account "E",
  // transaction "T5" and code 6001 read "E|T5|6001". A missing account or transaction ID reads
  // "nil".
  void setupCompleteForAccountTransactionIDSetupError(const std::optional<std::string>& account,
                                                      const std::optional<std::string>& transactionID,
                                                      const std::optional<HVXError>& error) override {
    answers.push_back(account.value_or("nil") + "|" + transactionID.value_or("nil") + "|" +
                      (error ? std::to_string(error->code()) : std::string("nil")));
  }
};

// The daemon side the handlers ask: one calling client with these entitlements (none: not a
// registered client), the entitlement test of the client registry, the caller's listener.
class RecordingRequestFrame final : public hvx::core::DaemonRequestFrame {
 public:
  // No value means that there is no registered client at all. An empty dictionary is a client
  // without entitlements, which is refused but can still hear an answer.
  std::optional<hvx::ValueDictionary> entitlements;
  // Closes the entitlement checks made for a local object. Tests assign it directly, because
  // setIsHardReset cannot clear it.
  bool hardReset = false;
  bool clientGone = false;  // the listener is gone by the time an answer is sent
  bool cloudPairing = false;
  int topicUpdates = 0;
  // Borrowed and not owned: the vector has to outlive the frame's calls. Null means that nothing
  // is journaled.
  std::vector<std::string>* journal = nullptr;
  // Made together with the frame, so a test can inspect the answers even when clientGone keeps the
  // listener from being handed out.
  std::shared_ptr<SetupAnswersListener> listener = std::make_shared<SetupAnswersListener>();
  // When set, the caller's listener in place of `listener`.
  std::shared_ptr<HVXDaemonListenerProtocol> eventListener;

  // The local object is ignored, since the frame stands for a single client.
  bool validateListenerForLocalObjectAndCheckEntitlementForAccessToServiceWithIdentifier(
      const std::shared_ptr<QLLocalObject>&, std::string_view entitlement,
      const std::optional<std::string>& serviceIdentifier) override {
    // Refused before the registry's entitlement test runs, so neither a missing client nor a hard
    // reset causes that test's warnings.
    if (!entitlements || hardReset) return false;
    // Calls the client registry's own test rather than imitating it, so its rules on lists,
    // booleans and missing services apply here. No account is named, and the final true asks for
    // warnings.
    return hvx::core::HVXDaemonClientRegistry::
        entitlementDictionaryIsEntitledToAccessServiceForEntitlementForAccountShouldWarn(
            *entitlements, serviceIdentifier, entitlement, std::nullopt, true);
  }
  bool validateListenerForLocalObject(const std::shared_ptr<QLLocalObject>&) override {
    return entitlements && !hardReset;
  }
  bool validateListenerForLocalObjectAndCheckEntitlement(const std::shared_ptr<QLLocalObject>& localObject,
                                                         std::string_view entitlement) override {
    return validateListenerForLocalObjectAndCheckEntitlementForAccessToServiceWithIdentifier(localObject, entitlement,
                                                                                             std::nullopt);
  }
  // The flag latches: once true, a later call with false leaves it true. The call is journaled
  // whichever value it brings.
  void setIsHardReset(bool reset) override {
    hardReset = hardReset || reset;
    if (journal) journal->push_back("setIsHardReset");
  }
  bool isHardReset() const override { return hardReset; }
  // The block runs before this returns, with index 0 for the single client. When the client is
  // refused, the block does not run and the result is false.
  bool validateListenerForLocalObjectAndPerformBlock(const std::shared_ptr<QLLocalObject>& localObject,
                                                     const ValidatedBlock& block) override {
    if (!validateListenerForLocalObject(localObject)) return false;
    block(0);
    return true;
  }
  // Decides from the entitlements alone; neither the index nor hardReset has a part in it. The
  // caller chooses here whether a refusal is logged.
  bool clientAtIndexIsEntitledToAccessServiceForEntitlementShouldWarn(size_t, const std::optional<std::string>& service,
                                                                     std::string_view entitlement, bool shouldWarn) override {
    return entitlements && hvx::core::HVXDaemonClientRegistry::
                               entitlementDictionaryIsEntitledToAccessServiceForEntitlementForAccountShouldWarn(
                                   *entitlements, service, entitlement, std::nullopt, shouldWarn);
  }
  bool cloudPairingBeforeFirstUnlock() const override { return cloudPairing; }
  void setCloudPairingBeforeFirstUnlock(bool paired) override { cloudPairing = paired; }
  void dropQueuedBroadcastsForServices(const std::vector<std::shared_ptr<::HVXDService>>&) override {}
  // Finds the account first, because the caller names just the account and the entitlement has to
  // be tested against that account's service. A missing ID, an unknown account, an account without
  // a service and a refused client all give null, so the caller cannot tell them apart.
  std::shared_ptr<HVXDAccount> accountWithIdentifierLocalObjectRequiredEntitlement(
      const std::optional<std::string>& uniqueID, const std::shared_ptr<QLLocalObject>& localObject,
      std::string_view entitlement) override {
    std::shared_ptr<HVXDAccountController> accounts = HVXDAccountController::sharedInstance();
    std::shared_ptr<HVXDAccount> account = accounts && uniqueID ? accounts->accountWithUniqueID(*uniqueID) : nullptr;
    if (!account || !account->service()) return nullptr;
    return validateListenerForLocalObjectAndCheckEntitlementForAccessToServiceWithIdentifier(
               localObject, entitlement, account->service()->identifier())
               ? account
               : nullptr;
  }
  // Does not look at hardReset, so a request refused because of a hard reset can still be
  // answered. Without a client, or once clientGone is set, there is no one to hear the answer.
  EventProxy listenerForLocalObject(const std::shared_ptr<QLLocalObject>&) override {
    if (!entitlements || clientGone) return nullptr;
    if (eventListener) return eventListener;
    return listener;
  }
  void updateTopics() override {
    ++topicUpdates;
    if (journal) journal->push_back("updateTopics");
  }
  // Returns a reference to the member, which is null until a test assigns it.
  const std::shared_ptr<PXMessageDelivery>& domovaMessageDelivery() const override { return domovaDelivery; }
  std::optional<hvx::Data> pushToken() const override { return token; }

  std::shared_ptr<PXMessageDelivery> domovaDelivery;
  std::optional<hvx::Data> token;
};

// Services by identifier (ignoring case), each made from its properties.
class ServiceCatalogue final : public ::HVXDServiceController {
 public:
  // The identifier doubles as the push topic. The extra entries carry what a test needs beyond
  // that, such as linked services or an ad hoc service type.
  void add(const std::string& identifier, hvx::ValueDictionary extra = {}) {
    hvx::ValueDictionary properties{{std::string(HVXServicePropertyIdentifier), hvx::Value(identifier)},
                                    {std::string(HVXServicePropertyPushTopic), hvx::Value(identifier)}};
    for (const auto& [key, value] : extra) properties.set(key, value);
    services_.push_back(hvx::core::HVXDService::initWithServiceDictionary(properties));
  }
  // Compares in lower case, so "COM.Vexlo.Other" finds "com.vexlo.other". If two services share an
  // identifier, the one added first is returned. No identifier gives null.
  ServicePointer serviceWithIdentifier(std::optional<std::string_view> identifier) const override {
    if (!identifier) return nullptr;
    for (const ServicePointer& service : services_) {
      if (service && hvx::asciiLowercase(service->identifier()) == hvx::asciiLowercase(*identifier)) return service;
    }
    return nullptr;
  }
  // Names and topics are looked up as identifiers. For topics this fits the default that add sets;
  // a different topic passed as an extra is not consulted.
  ServicePointer serviceWithName(std::optional<std::string_view> name) const override {
    return serviceWithIdentifier(name);
  }
  ServicePointer serviceWithPushTopic(std::optional<std::string_view> topic) const override {
    return serviceWithIdentifier(topic);
  }
  std::vector<ServicePointer> allServices() const override { return services_; }
  std::vector<std::string> allServicesStrings() const override { return {}; }
  std::vector<ServicePointer> allServicesWithAdHocServiceType(uint32_t) const override { return {}; }
  // Every service added counts as primary here, linked and ad hoc ones included.
  std::vector<ServicePointer> allPrimaryServices() const override { return services_; }
  // The call is only recorded, and the catalogue stays as it was. Each sub-service is followed by
  // a comma, so "a" and "b" end the line with "a,b," and an empty list ends it at the last bar.
  void updateSubServicesForServiceDeviceUniqueID(const std::vector<std::string>& subServices,
                                                 const std::string& superService,
                                                 const std::string& deviceUniqueID) override {
    std::string line = superService + "|" + deviceUniqueID + "|";
    for (const std::string& service : subServices) line += service + ",";
    subServiceUpdates.push_back(line);
  }

  // What updateSubServices was told: "super|device|sub,sub,".
  std::vector<std::string> subServiceUpdates;

 private:
  std::vector<ServicePointer> services_;
};

// A registry of fake accounts: what it is asked to do goes to `journal` ("add:ID",
// "enable:ID", "disable:ID", "remove:ID") and to the account's own calls ("registry.disable",
// "registry.remove"), so one account's order and the order across accounts both show. An
// account's linked accounts are the stored accounts of its service's linked services with the
// same type and login.
class RecordingAccountRegistry final : public hvx::testing::StubAccountController {
 public:
  // Kept in the order of adding, on which tests rely when they read accounts by index. Disabled
  // accounts stay here until they are removed.
  std::vector<std::shared_ptr<hvx::testing::FakeAccount>> stored;
  std::vector<std::string> journal;
  // Runs when the registry is asked for an existing account: what the credential store holds then.
  std::function<void()> onLookup;

  // The match is exact in case and includes disabled accounts. If two accounts share a unique ID,
  // the one stored first is returned.
  std::shared_ptr<hvx::testing::FakeAccount> find(const std::string& uniqueID) const {
    for (const auto& account : stored) {
      if (account->uniqueIDValue == uniqueID) return account;
    }
    return nullptr;
  }
  AccountList accounts() const override { return {stored.begin(), stored.end()}; }
  std::shared_ptr<HVXDAccount> accountWithUniqueID(const std::string& uniqueID) const override {
    return find(uniqueID);
  }
  std::shared_ptr<HVXDAccount> accountWithServiceNameLoginID(const std::string& serviceName,
                                                            const std::optional<std::string>& loginID) const override {
    // Runs ahead of the search, so the callback sees the state before an account is found or
    // created.
    if (onLookup) onLookup();
    for (const auto& account : stored) {
      if (account->enabled && account->serviceValue &&
          hvx::asciiLowercase(account->serviceValue->identifier()) == hvx::asciiLowercase(serviceName) &&
          hvx::asciiLowercase(account->loginIDValue.value_or("")) == hvx::asciiLowercase(loginID.value_or(""))) {
        return account;
      }
    }
    return nullptr;
  }
  // Builds the account but does not store it; it joins the registry, and is marked enabled,
  // through addAccount. Null is the answer to an empty unique ID, a missing or ad hoc service, or
  // an invalid account type.
  std::shared_ptr<HVXDAccount> newAccountWithLoginIDServiceUniqueIDAccountTypeAccountConfig(
      const std::optional<std::string>& loginID, const std::shared_ptr<HVXDService>& service,
      const std::string& uniqueID, int64_t accountType,
      const std::optional<hvx::ValueDictionary>& accountConfig) override {
    if (uniqueID.empty() || !service || service->adHocServiceType() != 0 || !HVXIsValidAccountType(accountType)) {
      return nullptr;
    }
    auto account = std::make_shared<hvx::testing::FakeAccount>();
    account->uniqueIDValue = uniqueID;
    account->serviceValue = service;
    account->loginIDValue = loginID;
    account->accountTypeValue = accountType;
    account->accountInfoValue = accountConfig.value_or(hvx::ValueDictionary());
    linkToRegistry(account);
    return account;
  }
  // The journal entry comes before the duplicate check, so adding an account twice leaves two
  // "add:" lines but one stored account.
  void addAccount(const std::shared_ptr<HVXDAccount>& account) override {
    if (!account) return;
    journal.push_back("add:" + account->uniqueID());
    // Duplicates are recognised by object and not by unique ID. Two accounts with the same ID on
    // different services can therefore both be stored.
    for (const auto& existing : stored) {
      if (existing.get() == account.get()) return;
    }
    // The cast is unchecked, so every account passed in has to be a FakeAccount, as those from
    // newAccount… and store are.
    auto fake = std::static_pointer_cast<hvx::testing::FakeAccount>(account);
    fake->enabled = true;
    stored.push_back(fake);
  }
  void enableAccountWithUniqueID(const std::string& uniqueID) override {
    journal.push_back("enable:" + uniqueID);
    if (auto account = find(uniqueID)) account->enabled = true;
  }
  // Also marks the account's own call list, which shows whether a deregistration came before or
  // after the disabling. An unknown ID still leaves its journal entry.
  void disableAccountWithUniqueID(const std::string& uniqueID) override {
    journal.push_back("disable:" + uniqueID);
    if (auto account = find(uniqueID)) {
      account->enabled = false;
      account->calls.push_back("registry.disable");
    }
  }
  void removeAccount(const std::shared_ptr<HVXDAccount>& account) override {
    if (!account) return;
    journal.push_back("remove:" + account->uniqueID());
    // The mark has to be set before the erase, since find searches the stored accounts.
    if (auto fake = find(account->uniqueID())) fake->calls.push_back("registry.remove");
    std::erase_if(stored, [&](const auto& each) { return each.get() == account.get(); });
  }

  // ---- the device-wide operations, each one journal entry ----
  struct NimbroSignIn {
    // Secrets are unwrapped into plain strings for comparison. An absent token or password stays
    // absent and does not become an empty string.
    std::optional<std::string> userName;
    std::optional<std::string> authToken;
    std::optional<std::string> password;
    hvx::ValueDictionary accountInfo;
    std::optional<int64_t> accountStatus;
    std::optional<std::vector<std::string>> handles;
  };
  std::vector<NimbroSignIn> signIns;
  bool suppressRepair = false;

  void hardDeregister() override { journal.push_back("hardDeregister"); }
  void triggerFinalDeregister() override { journal.push_back("triggerFinalDeregister"); }
  void issueGetDependentRequest() override { journal.push_back("getDependent:all"); }
  void issueGetDependentRequestForAccount(const std::shared_ptr<HVXDAccount>& account) override {
    journal.push_back("getDependent:" + (account ? account->uniqueID() : std::string("null")));
  }
  void nimbroSignInWithUserNameAuthTokenPasswordAccountInfoAccountStatusHandles(
      const std::optional<std::string>& userName, const std::optional<hvx::SensitiveString>& authToken,
      const std::optional<hvx::SensitiveString>& password, const hvx::ValueDictionary& accountInfo,
      std::optional<int64_t> accountStatus, const std::optional<std::vector<std::string>>& handles) override {
    journal.push_back("nimbroSignIn");
    signIns.push_back({userName, authToken ? std::optional<std::string>(authToken->value()) : std::nullopt,
                       password ? std::optional<std::string>(password->value()) : std::nullopt, accountInfo,
                       accountStatus, handles});
  }
  void nimbroUpdateForUserNameAccountInfo(const std::string& userName, const hvx::ValueDictionary&) override {
    journal.push_back("nimbroUpdate:" + userName);
  }
  void nimbroSignOut() override { journal.push_back("nimbroSignOut"); }
  bool shouldSupressRepairLogic() const override { return suppressRepair; }
  // Journaled even when the value does not change, so repeated calls remain visible.
  void setShouldSupressRepairLogic(bool suppress) override {
    journal.push_back(suppress ? "suppressRepair:YES" : "suppressRepair:NO");
    suppressRepair = suppress;
  }
  // Disabled accounts are included, unlike in the look-up by service and type below.
  AccountList accountsWithType(int64_t accountType) const override {
    AccountList found;
    for (const auto& account : stored) {
      if (account->accountTypeValue == accountType) found.push_back(account);
    }
    return found;
  }
  // The service has to be the very same object, not merely one with an equal identifier, and the
  // account has to be enabled.
  std::shared_ptr<HVXDAccount> accountOnServiceWithType(const std::shared_ptr<HVXDService>& service,
                                                        int64_t accountType) const override {
    for (const auto& account : stored) {
      if (account->enabled && account->serviceValue == service && account->accountTypeValue == accountType) {
        return account;
      }
    }
    return nullptr;
  }
  // The service name is compared in lower case, but the alias has to match exactly.
  std::shared_ptr<HVXDAccount> accountWithServiceNameAliasURI(const std::string& serviceName,
                                                             const std::string& aliasURI) const override {
    for (const auto& account : stored) {
      if (!account->enabled || !account->serviceValue ||
          hvx::asciiLowercase(account->serviceValue->identifier()) != hvx::asciiLowercase(serviceName)) {
        continue;
      }
      for (const std::string& alias : account->aliasesValue) {
        if (alias == aliasURI) return account;
      }
    }
    return nullptr;
  }

  // A stored account made by the test.
  std::shared_ptr<hvx::testing::FakeAccount> store(const std::string& uniqueID,
                                                   const std::shared_ptr<HVXDService>& service,
                                                   const std::string& loginID, int64_t accountType = 1) {
    auto account = std::make_shared<hvx::testing::FakeAccount>();
    account->uniqueIDValue = uniqueID;
    account->serviceValue = service;
    account->loginIDValue = loginID;
    account->accountTypeValue = accountType;
    account->enabled = true;
    linkToRegistry(account);
    stored.push_back(account);
    return account;
  }

 private:
  void linkToRegistry(const std::shared_ptr<hvx::testing::FakeAccount>& account) {
    // The function is kept inside the account itself, so a shared pointer here would make the
    // account own itself and never be freed. The registry is captured as a plain pointer and has
    // to outlive the calls.
    std::weak_ptr<hvx::testing::FakeAccount> weak = account;
    // Evaluated at each call against the current contents of stored, so a removal or a changed
    // login shows up the next time linked accounts are asked for.
    account->linkedAccountsSource = [this, weak] {
      std::vector<std::shared_ptr<HVXDAccount>> linked;
      auto self = weak.lock();
      if (!self || !self->serviceValue) return linked;
      const auto linkedServices = self->serviceValue->linkedServices();
      if (!linkedServices) return linked;
      for (const auto& service : *linkedServices) {
        for (const auto& other : stored) {
          // Services are compared as objects, types by value, and logins in lower case with a
          // missing login taken as empty. Disabled accounts count as linked too.
          if (other->serviceValue == service && other->accountTypeValue == self->accountTypeValue &&
              hvx::asciiLowercase(other->loginIDValue.value_or("")) ==
                  hvx::asciiLowercase(self->loginIDValue.value_or(""))) {
            linked.push_back(other);
          }
        }
      }
      return linked;
    };
  }
};

}  // namespace account_requests_fakes
