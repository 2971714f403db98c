/*
 * Sends this device's accounts and its preferred messaging account to the paired device, and
 * deregisters a single account by login ID and service. synchronizeAccounts picks the services,
 * synchronizeAccountsForService filters their accounts and builds one message for each service,
 * and _sendAccountSyncMessage hands it to the remote credential. The preferred account takes the
 * same last step with a message of its own. The controllers are looked up anew on each call, so
 * nothing about accounts is remembered between sends.
 */
#include "HVXAgent/lifecycle/sync/HVXAccountSync.h"

#include <utility>

#include "HVXAgent/core/api/HVXDService.h"
#include "HVXAgent/core/api/HVXDServiceController.h"
#include "HVXAgent/lifecycle/sync/InertRemoteCredential.h"
#include "HVXAgent/pairing/api/HVXPairingManager.h"
#include "platform/foundation/HVXAccountSyncKeys.h"
#include "platform/foundation/HVXAccountType.h"
#include "platform/guid/StringGUID.h"
#include "platform/log/QLLog.h"
#include "platform/log/TruncatedLoggingString.h"
#include "platform/notifications/QLPreferredAccountMap.h"
#include "platform/runtime/Queue.h"

namespace hvx::lifecycle {
namespace {

// The preferred-account map's entry of the messaging service and the key of its unique ID.
constexpr std::string_view kPreferredMessagingEntry = "Qalmo";
constexpr std::string_view kPreferredAccountGUIDKey = "guid";

// Sets the message's `key` to `value`; a missing value leaves the key out, with a warning.
void addToMessage(ValueDictionary& message, std::string_view key, std::optional<Value> value) {
  // The message is still sent without the key; the warning is the only trace of the gap.
  if (!value) {
    QLWarn("Warning, missing %@ to add to %s", key, "message");
    return;
  }
  message.set(std::string(key), std::move(*value));
}

}  // namespace

// The constructor is private, which rules out make_shared and calls for a plain new here.
std::shared_ptr<HVXAccountSync> HVXAccountSync::create(Dependencies dependencies) {
  return std::shared_ptr<HVXAccountSync>(new HVXAccountSync(std::move(dependencies)));
}

// A null credential is replaced by the inert one, so _sendAccountSyncMessage can use
// syncCredential_ without a null check.
HVXAccountSync::HVXAccountSync(Dependencies dependencies)
    : newAccount_(std::move(dependencies.newAccount)),
      syncCredential_(dependencies.credential ? std::move(dependencies.credential)
                                              : std::make_shared<InertRemoteCredential>()) {}

std::shared_ptr<HVXPairingManager> HVXAccountSync::pairingManager() const { return HVXPairingManager::sharedInstance(); }

std::shared_ptr<HVXDServiceController> HVXAccountSync::serviceController() const {
  return HVXDServiceController::sharedInstance();
}

std::shared_ptr<::HVXDAccountController> HVXAccountSync::accountController() const {
  return ::HVXDAccountController::sharedInstance();
}

void HVXAccountSync::synchronizeAccounts() {
  platform::assertMainQueue();
  std::shared_ptr<HVXPairingManager> pairing = pairingManager();
  // Without a paired device there is nobody to send to, and the call ends without a log line.
  if (!pairing || !pairing->isPaired()) return;
  std::shared_ptr<HVXDServiceController> services = serviceController();
  std::shared_ptr<::HVXDAccountController> registry = accountController();
  if (!services || !registry) return;
  const std::vector<Service> all = services->allServices();
  for (const Service& service : all) {
    if (!service || !service->shouldSyncAccounts()) continue;
    // The minimum itself is enough: with a service minimum of 5, a paired device at 5 gets the
    // message, and one at 4 is skipped with a log line.
    if (pairing->pairedDeviceServiceMinCompatibilityVersion() >= service->accountSyncMinCompatibilityVersion()) {
      synchronizeAccountsForService(registry->accountsOnService(service), service);
    } else {
      QLLog("Skipping %@, paired device doesn't support syncing of that service", service->pushTopic());
    }
  }
}

bool HVXAccountSync::_shouldSyncAccountForService(const Account& account, const Service& service) const {
  if (!account || !account->isEnabled() || !account->isRegistered()) return false;
  const int64_t type = account->accountType();
  if (type == kHVXAccountTypeLocal) return false;
  // Without a service there is no rule that holds phone-number accounts back, so they pass.
  return !(type == kHVXAccountTypePhoneNumber && service && service->shouldNotSyncPhoneNumberAccounts());
}

void HVXAccountSync::synchronizeAccountsForService(const AccountList& accounts, const Service& service) {
  platform::assertMainQueue();
  if (!service) return;
  Value::Array infos;
  for (const Account& account : accounts) {
    if (_shouldSyncAccountForService(account, service)) infos.emplace_back(account->accountInfo());
  }
  // The log line gets a copy of the infos, because the array itself is moved into the message
  // further down.
  QLLog("Syncing %@ account changes to paired device %@", service->identifier(), Value(infos));
  ValueDictionary message;
  addToMessage(message, HVXAccountSyncKeyCommand, Value(HVXAccountSyncCommandAccounts));
  // An empty identifier is turned into a missing value, so addToMessage leaves the key out with a
  // warning instead of sending an empty service name.
  addToMessage(message, HVXAccountSyncKeyService,
               service->identifier().empty() ? std::nullopt : std::optional<Value>(Value(service->identifier())));
  addToMessage(message, HVXAccountSyncKeyAccountInfo, Value(std::move(infos)));
  _sendAccountSyncMessage(message);
}

// Follows the system map from the messaging entry to a unique ID and from there to an account of
// the registry. A missing entry, ID, registry or account leaves a null account, so these cases all
// end in the one check below.
void HVXAccountSync::synchronizePreferredAccount() {
  platform::assertMainQueue();
  const Value map(QLPreferredAccountMap());
  const Value* entry = map.find(kPreferredMessagingEntry);
  const std::optional<std::string> uniqueID =
      entry ? entry->get<std::string>(kPreferredAccountGUIDKey) : std::nullopt;
  std::shared_ptr<::HVXDAccountController> registry = accountController();
  Account account = uniqueID && registry ? registry->accountWithUniqueID(*uniqueID) : nullptr;
  // Being registered isn't required here, unlike in _shouldSyncAccountForService; an enabled
  // account that isn't Local is enough.
  if (!account || !account->isEnabled() || account->accountType() == kHVXAccountTypeLocal) {
    QLLog("%s: invalid account %@", "synchronizePreferredAccount",
          account ? account->smallDescription() : std::string("(null)"));
    return;
  }
  QLLog("Syncing preferred account: %@", account->uniqueID());
  ValueDictionary message;
  addToMessage(message, HVXAccountSyncKeyCommand, Value(HVXAccountSyncCommandPreferredAccount));
  addToMessage(message, HVXAccountSyncKeyAccountInfo, Value(account->accountInfo()));
  _sendAccountSyncMessage(message);
}

void HVXAccountSync::_sendAccountSyncMessage(const ValueDictionary& message) {
  platform::assertMainQueue();
  // The completion captures nothing, so it doesn't depend on this object still existing when it
  // runs. A failed send is logged and not repeated.
  syncCredential_->sendAccountSyncMessageMessageIDCompletionBlock(
      message, StringGUID(), [](bool success, const std::string& messageID) {
        QLLog("Sent account sync message (message ID: %@) (success: %@)", messageID, success ? "YES" : "NO");
      });
}

// Leaves the judgement to the account registry; without a registry the info counts as not
// registered.
bool HVXAccountSync::_isAccountInfoRegistered(const ValueDictionary& info) const {
  std::shared_ptr<::HVXDAccountController> registry = accountController();
  return registry && registry->_isAccountInfoRegistered(info);
}

// Without a registry the info comes back as it was, with nothing stripped.
ValueDictionary HVXAccountSync::_strippedAccountInfo(const ValueDictionary& info) const {
  std::shared_ptr<::HVXDAccountController> registry = accountController();
  return registry ? registry->_strippedAccountInfo(info) : info;
}

// Both the login ID and the service name must be present and not empty, because the registry is
// searched by the pair. Each missing piece, and a search without a match, ends the call with a log
// line and changes nothing.
void HVXAccountSync::_deRegisterAccountWithLoginIDService(const std::optional<std::string>& loginID,
                                                          const std::optional<std::string>& service) {
  platform::assertMainQueue();
  if (!loginID || loginID->empty()) {
    QLLog("Missing loginID, bailing...");
    return;
  }
  if (!service || service->empty()) {
    QLLog("Could not find a service matching identifier %@, bailing...", service.value_or(""));
    return;
  }
  std::shared_ptr<::HVXDAccountController> registry = accountController();
  Account account = registry ? registry->accountWithServiceNameLoginID(*service, loginID) : nullptr;
  if (!account) {
    // The login ID is shortened for the log, while the lookup above used it in full.
    QLLog("Did not find account with loginID %@ service  %@ to deregister, ignoring...",
          QLTruncatedLoggingStringForString(*loginID), *service);
    return;
  }
  // The account carries out its own deregistration; this method doesn't remove it from the
  // registry.
  account->unregisterAccount();
}

}  // namespace hvx::lifecycle
