#include "HVXAgent/lifecycle/DependentRegistrationChecks.h"

#include <string>
#include <utility>

#include "HVXAgent/accounts/api/HVXDAccount.h"
#include "HVXAgent/accounts/api/HVXDAccountController.h"
#include "HVXAgent/core/api/HVXDService.h"
#include "HVXAgent/core/api/HVXDaemon.h"
#include "HVXAgent/core/api/HVXDaemonListenerProtocol.h"
#include "HVXAgent/encryption/api/HVXPublicKeyStorage.h"
#include "HVXAgent/lifecycle/DependentChecksLog.h"
#include "HVXAgent/lifecycle/DependentRegistrationsExpiry.h"
#include "HVXAgent/lifecycle/LifecycleLog.h"
#include "HVXAgent/lifecycle/NewDeviceAlerts.h"
#include "HVXAgent/lifecycle/OwnPeerCacheRefresh.h"
#include "HVXAgent/regcontroller/api/HVXDeviceHeartbeatCenter.h"
#include "HVXAgent/regcontroller/api/HVXGetDependentRegistrationsCenter.h"
#include "HVXAgent/regcontroller/api/HVXVexloHVXRegistrationCenter.h"
#include "HVXAgent/registration/api/HVXVexloRegistration.h"
#include "platform/foundation/HVXDeviceProperties.h"
#include "platform/foundation/HVXPrivateDeviceData.h"
#include "platform/foundation/HVXRegistrationProperties.h"
#include "platform/foundation/HVXRegistrationServiceType.h"
#include "platform/ipc/QLMessageContext.h"
#include "platform/log/TruncatedValueDescription.h"
#include "platform/runtime/Clock.h"
#include "platform/runtime/DispatchAfter.h"
#include "platform/runtime/Queue.h"
#include "platform/strings/AsciiCase.h"
#include "platform/system/QLSystemMonitor.h"

namespace hvx::lifecycle {

namespace {

const char* yesNo(bool value) { return value ? "YES" : "NO"; }

std::string queryServiceOf(const ::HVXDAccount& account) {
  const std::shared_ptr<HVXDService> service = account.service();
  return service ? service->queryService().value_or("") : std::string();
}

std::string describe(const hvx::Value* value) { return value ? value->description() : std::string("(null)"); }

// A token's length and first bytes only (a list of handles: each handle so), as every other line
// that prints one.
std::string describeToken(const hvx::Value* value) {
  return value ? hvx::truncatedLoggingDescription(*value) : std::string("(null)");
}

void logDevice(const hvx::Value& device) {
  QLLog(kGDRLog,
        "  Device name: %@  service: %@  hardware: %@  push token: %@  unique ID: %@  linked URIs: %@  private data: "
        "%@  sub-services: %@  identities: %@  client data: %@  public key: %@  trusted: %@",
        describe(device.find(HVXDevicePropertyName)), describe(device.find(HVXDevicePropertyService)),
        describe(device.find(HVXDevicePropertyHardwareVersion)), describeToken(device.find(HVXDevicePropertyPushToken)),
        describe(device.find(HVXDevicePropertyPrivateDeviceData) ? device.find(HVXDevicePropertyPrivateDeviceData)->find(HVXPrivateDeviceDataUniqueID) : nullptr),
        describeToken(device.find(HVXDevicePropertyLinkedUserURIs)),
        describe(device.find(HVXDevicePropertyPrivateDeviceData)), describe(device.find(HVXDevicePropertySubServices)),
        describeToken(device.find(HVXDevicePropertyIdentities)),
        describe(device.find(HVXDevicePropertyClientData)),
        describe(device.find(HVXDevicePropertyClientData) ? device.find(HVXDevicePropertyClientData)->find(HVXIdentityClientInfoNameString()) : nullptr),
        describe(device.find("is-trusted-device")));
}

// Each device's public key, for its push token and unique ID, into the personal-key store.
void storePersonalKeys(const hvx::Value::Array& devices) {
  // A device is skipped when its token or key is not data, its unique ID is not a string, or the
  // key or unique ID is empty. The remaining devices are still stored.
  auto store = ::HVXPublicKeyStorage::sharedInstance();
  if (!store) return;
  for (const hvx::Value& device : devices) {
    const hvx::Value* token = device.find(HVXDevicePropertyPushToken);
    const hvx::Value* clientData = device.find(HVXDevicePropertyClientData);
    const hvx::Value* privateData = device.find(HVXDevicePropertyPrivateDeviceData);
    const hvx::Value* key = clientData ? clientData->find(HVXIdentityClientInfoNameString()) : nullptr;
    const hvx::Value* uniqueID = privateData ? privateData->find(HVXPrivateDeviceDataUniqueID) : nullptr;
    const hvx::Data* tokenBytes = token ? token->dataValue() : nullptr;
    const hvx::Data* keyBytes = key ? key->dataValue() : nullptr;
    const std::string* uniqueIDText = uniqueID ? uniqueID->stringValue() : nullptr;
    if (!tokenBytes || !keyBytes || keyBytes->empty() || !uniqueIDText || uniqueIDText->empty()) continue;
    store->storePersonalPublicKeyForTokenUniqueID(*keyBytes, *tokenBytes, *uniqueIDText);
  }
}

// Reads the stored count as an unsigned 32-bit number. A missing or unreadable value counts as 0,
// and a larger one is capped instead of wrapping: 4294967296 becomes 4294967295, where a plain
// cast would give 0 and start the retries afresh.
uint32_t retriesOf(const HVXVexloRegistration& record) {
  const std::optional<hvx::Value>& stored = record.dependantRegistrationAuthRetries();
  const std::optional<uint64_t> retries = stored ? stored->uint64Value() : std::nullopt;
  if (!retries) return 0;
  return *retries > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(*retries);
}

// A record without a stored code, or with one that is not a number, reads as 0, the same value
// that dependentRegistrationsAnswer treats as success.
int64_t resultCodeOf(const HVXVexloRegistration& record) {
  const std::optional<hvx::Value>& stored = record.dependantRegistrationResponseCode();
  return stored ? HVXVexloRegistration::integerValueOfNumber(*stored).value_or(0) : 0;
}

}  // namespace

DependentRegistrationChecks::DependentRegistrationChecks() = default;
// Callbacks hold this flag weakly. They stop when it can no longer be locked or reads false,
// before they touch the members through their captured pointer.
DependentRegistrationChecks::~DependentRegistrationChecks() { *alive_ = false; }

// Without a system monitor the answer is false, so issueDependantCheck marks the check pending
// instead of sending it.
bool DependentRegistrationChecks::_isThroughGreetwell() {
  auto monitor = QLSystemMonitor::sharedInstance();
  return monitor && monitor->isSetup();
}

// The guards differ in what they leave behind. The data protection lock and unfinished set-up mark
// the check as pending on the account, while a check already in flight or a missing center drops
// the request without a mark. Ad hoc accounts and accounts without a record are ignored.
void DependentRegistrationChecks::issueDependantCheck(const Account& account) {
  platform::assertMainQueue();
  if (!account) return;
  const std::shared_ptr<HVXVexloRegistration> record = account->registration();
  if (!record || account->isAdHocAccount()) return;
  hvx::accounts::AccountWorkingFlags& flags = account->registrationFields().flags;
  auto monitor = QLSystemMonitor::sharedInstance();
  if (monitor && monitor->isUnderFirstDataProtectionLock()) {
    QLLog(kGDRLog, "Device is still under first data protection lock, deferring request for: %@", account->uniqueID());
    account->setPendingDependantCheck(true);
    return;
  }
  if (!_isThroughGreetwell()) {
    QLLog(kGDRLog, "Not issuing dependancy check, we're not through greetwell yet for: %@", account->uniqueID());
    account->setPendingDependantCheck(true);
    return;
  }
  if (flags.issuingDependentCheck) {
    QLLog(kGDRLog, "Not issuing dependancy check, we're in progress now for: %@", account->uniqueID());
    return;
  }
  auto deviceCenter = ::HVXVexloHVXRegistrationCenter::sharedInstance();
  std::shared_ptr<HVXGetDependentRegistrationsCenter> center = deviceCenter ? deviceCenter->gdrCenter() : nullptr;
  if (!center) {
    QLWarn(kWarningLog, "No dependent registrations center, not checking devices for: %@", account->uniqueID());
    return;
  }
  // Set before the center is called, so that even an answer delivered during the call would clear
  // it again. Set afterwards, it could stay on and block later checks.
  flags.issuingDependentCheck = true;
  QLLog(kGDRLog, "Issued dependent registration check for account: %@   service: %@", account->uniqueID(),
        queryServiceOf(*account));
  // Account and record are held weakly, so a pending query does not keep a removed account alive
  // through this block. If the record is gone, the answer still runs with a null record and clears
  // the in-flight flag.
  std::weak_ptr<::HVXDAccount> weak = account;
  std::weak_ptr<HVXVexloRegistration> weakRecord = record;
  std::weak_ptr<bool> alive = alive_;
  center->getDependentRegistrationsCompletionBlock(
      record, [this, weak, weakRecord, alive](const std::shared_ptr<HVXVexloRegistration>&, int64_t resultCode, bool,
                                              const std::optional<hvx::ValueDictionary>& response) {
        const std::shared_ptr<bool> living = alive.lock();
        const Account held = weak.lock();
        if (!living || !*living || !held) return;
        dependentRegistrationsAnswer(held, weakRecord.lock(), resultCode, response);
      });
}

void DependentRegistrationChecks::dependentRegistrationsAnswer(const Account& account,
                                                               const std::shared_ptr<HVXVexloRegistration>& record,
                                                               int64_t resultCode,
                                                               const std::optional<hvx::ValueDictionary>& response) {
  platform::assertMainQueue();
  // Cleared before the record is compared. An account that changed its record while the query ran
  // would otherwise keep the flag and have its later checks refused.
  account->registrationFields().flags.issuingDependentCheck = false;
  if (!record || account->registration() != record) return;
  // Stored for both outcomes and before the branch, because both branches save the record and the
  // retry timer later reads the code back from it.
  record->setDependantRegistrationResponseCode(hvx::Value(resultCode));
  if (resultCode == 0) {
    succeeded(account, *record, response);
  } else {
    failed(account, *record);
  }
}

// Stores the new expiry, resets the retry count, then works through the device list before it
// replaces the old one in the record. The final call saves these changes together and tells the
// clients.
void DependentRegistrationChecks::succeeded(const Account& account, HVXVexloRegistration& record,
                                            const std::optional<hvx::ValueDictionary>& response) {
  QLLog(kGDRLog, "Device query completed with   Account ID: %@   service: %@", account->uniqueID(),
        queryServiceOf(*account));
  const hvx::Value* expiryValue = response ? response->find("expiry-epoch-milli-sec") : nullptr;
  // An answer without an expiry gives 0 seconds here, which the next step turns into one hour from
  // now, so the record still gets a date ahead.
  const double seconds = dependentRegistrationsExpirySeconds(expiryValue);
  QLLog(kDeviceHeartbeatLog, "  => seconds: %f", seconds);
  record.setDependantRegistrationsTTL(dependentRegistrationsExpiry(seconds, platform::Clock::now()));
  record.setDependantRegistrationAuthRetries(hvx::Value(uint64_t{0}));

  const hvx::Value* listValue = response ? response->find("registrations") : nullptr;
  const hvx::Value::Array* list = listValue ? listValue->arrayValue() : nullptr;
  // A copy, taken while the record still holds the old list. The new-device alerts compare against
  // it, so the record must not be given the new list before they have run.
  const std::optional<hvx::Value::Array> previous = record.dependantRegistrations();
  // A missing list is handled as an empty one for the steps below, but the record keeps the
  // difference: it stores none for a missing list and an empty array for an empty one.
  const hvx::Value::Array devices = list ? *list : hvx::Value::Array{};
  for (const hvx::Value& device : devices) logDevice(device);

  refreshOwnPeerCaches(account);
  storePersonalKeys(devices);
  alertForNewDevices(account, record, previous, devices);

  record.setDependantRegistrations(list ? std::optional<hvx::Value::Array>(*list) : std::nullopt);
  _saveAndNotifyGDRUpdate(account);
}

// Clears the expiry and the device list, saves, tells the clients and then waits for the retry
// interval. The retry count is left alone, since it has to grow over successive failures for the
// limit to take effect.
void DependentRegistrationChecks::failed(const Account& account, HVXVexloRegistration& record) {
  const double interval = HVXGetDependentAuthRetryInterval();
  QLWarn(kWarningLog, " *** Devices query failed, retrying in %f", interval);
  record.setDependantRegistrationsTTL(std::nullopt);
  record.setDependantRegistrations(std::nullopt);
  _saveAndNotifyGDRUpdate(account);
  // Held weakly: an account removed meanwhile is not kept, and is not re-authenticated.
  std::weak_ptr<::HVXDAccount> weak = account;
  std::weak_ptr<bool> alive = alive_;
  ql_dispatch_after(
      [this, weak, alive] {
        const std::shared_ptr<bool> living = alive.lock();
        const Account held = weak.lock();
        if (!living || !*living || !held) return;
        gdrReAuthenticateIfNecessary(held);
      },
      interval);
}

// Resets the stored state first, so the new check starts with a retry count of 0. The in-flight
// flag is not part of that state: if a check is already running, no second one is sent.
void DependentRegistrationChecks::_issueCriticalDependantCheck(const Account& account) {
  platform::assertMainQueue();
  _clearGDRState(account);
  issueDependantCheck(account);
}

// Sets the expiry to the current time, so the stored list counts as due, and zeroes the retry
// count and result code. The device list itself stays in the record.
void DependentRegistrationChecks::_clearGDRState(const Account& account) {
  platform::assertMainQueue();
  const std::shared_ptr<HVXVexloRegistration> record = account ? account->registration() : nullptr;
  if (!record) return;
  record->setDependantRegistrationsTTL(hvx::Date{platform::Clock::now()});
  record->setDependantRegistrationAuthRetries(hvx::Value(uint64_t{0}));
  record->setDependantRegistrationResponseCode(hvx::Value(int64_t{0}));
  record->saveToKeychain();
  // Follows the save, and is keyed by user ID rather than by account; a record without one passes
  // an empty string.
  if (auto heartbeat = ::HVXDeviceHeartbeatCenter::sharedInstance()) {
    heartbeat->resetExpiryForUser(record->hvxUserID().value_or(""));
  }
}

// Runs when the retry timer fires and takes its decision from the record as it is then, not as it
// was at the failure. If _clearGDRState ran during the wait, for example, it sees code 0 and 0
// retries.
void DependentRegistrationChecks::gdrReAuthenticateIfNecessary(const Account& account) {
  platform::assertMainQueue();
  if (!account || account->isAdHocAccount()) return;
  const std::shared_ptr<HVXVexloRegistration> record = account->registration();
  if (!record) return;
  const int64_t resultCode = resultCodeOf(*record);
  const uint32_t retries = retriesOf(*record);
  if (!HVXGetDependentRegistrationsCenter::shouldReAuthenticateForGDRResultCodeRetries(resultCode, retries)) {
    QLLog(kGDRLog, "Should not retry (resultCode %ld) (retries %d) (%@)", resultCode, retries,
          account->smallDescription());
    return;
  }
  QLLog(kGDRLog, "Should retry (resultCode %ld) (retries %d) (%@)", resultCode, retries, account->smallDescription());
  // Raised before re-authentication starts, so a check that fails afterwards is judged with the
  // new count: 2 becomes 3. The addition is done in 64 bits, so the capped maximum does not wrap
  // to 0. A successful check sets it back to 0.
  record->setDependantRegistrationAuthRetries(hvx::Value(uint64_t{retries} + 1));
  if (parts_ && parts_->requests) parts_->requests->_reAuthenticate(account);
}

// Saves the record and refreshes the controller's device map before the broadcast, so clients that
// react to the message find both up to date. An account without a record skips the save but is
// still broadcast.
void DependentRegistrationChecks::_saveAndNotifyGDRUpdate(const Account& account) {
  platform::assertMainQueue();
  if (!account) return;
  if (const std::shared_ptr<HVXVexloRegistration> record = account->registration()) record->saveToKeychain();
  auto registry = ::HVXDAccountController::sharedInstance();
  if (registry) registry->updateDeviceIDMap();
  auto context = std::make_shared<QLMessageContext>();
  context->setShouldBoost(false);
  // Taken from the account that started the update, and used in the broadcast to warn about a
  // receiving account that has no devices although this one does.
  const std::optional<hvx::Value::Array> ownDevices = account->dependentRegistrations();
  const bool haveDevices = ownDevices && !ownDevices->empty();
  auto daemon = ::HVXDaemon::sharedInstance();
  account->_broadcastAccountMessageBlock([&](const std::shared_ptr<::HVXDAccount>& each) {
    if (!each) return;
    const std::shared_ptr<HVXDService> service = each->service();
    // Stays null without a daemon or a service. The device properties below are still handled in
    // that case, and just the message to the clients is left out.
    HVXDaemon::EventProxy proxy =
        daemon && service ? daemon->broadcasterForTopicIgnoreServiceListenerMessageContext(service->pushTopic(), true,
                                                                                           context)
                          : nullptr;
    const std::optional<hvx::Value::Array> devices = each->dependentRegistrations();
    if ((!devices || devices->empty()) && haveDevices) {
      QLWarn(kWarningLog, "Broadcasting no devices for account %@ even though we have some", each->smallDescription());
    }
    // For this service the controller's device properties are updated as well, but not unless the
    // account is registered, has a primary registration and is enabled. The three values are read
    // once, so the log shows what the decision was based on.
    if (service && asciiEqualIgnoringCase(service->identifier(), HVXRegistrationServiceTypeCloudMessaging)) {
      const bool registered = each->isRegistered();
      const bool hasPrimary = each->primaryRegistration() != nullptr;
      const bool enabled = each->isEnabled();
      if (registered && hasPrimary && enabled) {
        QLLog(kRegistrationLog, "Nimbro pairing account is usable, updating device properties");
        if (registry) registry->updateDevicePropertiesWithDevices(devices);
      } else {
        QLLog(kRegistrationLog,
              "Nimbro pairing account is not usable, not updating device properties (registered: %@, "
              "primaryRegistration: %@, isEnabled: %@)",
              yesNo(registered), yesNo(hasPrimary), yesNo(enabled));
      }
    }
    // A missing list reaches the clients as an empty array.
    if (proxy) proxy->accountDependentDevicesUpdated(each->uniqueID(), devices.value_or(hvx::Value::Array{}));
  });
}

}  // namespace hvx::lifecycle
