/*
 * Sets up what the account sync tests run against: a registry over real accounts, a catalogue of
 * five test services, a fake paired device and a credential that records what it is asked to send.
 * SetUp writes the services, then builds catalogue, registry and sync in that order. Tests seed
 * the registry through stored(), then either call sync to send, reading the result from
 * credential->sent, or build a peer message with remoteInfo() and accountsMessage() and hand it to
 * sync. accountsOn() then shows the outcome as short strings that compare easily.
 */
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/accounts/HVXDAccountController.h"
#include "HVXAgent/accounts/NewAccounts.h"
#include "HVXAgent/core/HVXDaemonPriorityQueueController.h"
#include "HVXAgent/lifecycle/sync/HVXAccountSync.h"
#include "platform/foundation/HVXAccountSyncKeys.h"
#include "platform/notifications/QLPreferredAccountMap.h"
#include "platform/system/QLSystemMonitor.h"
#include "tests/HVXAgent/accounts/record/AccountFixture.h"

namespace account_sync_test {

using hvx::Value;
using hvx::ValueDictionary;
using record_test::Account;
using record_test::k;
using record_test::kCalling;
using record_test::kMessaging;

inline constexpr const char* kNimbro = "com.vexlo.private.ferrix.nimbro";
inline constexpr const char* kNoPhone = "com.vexlo.private.ferrix.nophone";
inline constexpr const char* kQuiet = "com.vexlo.private.ferrix.quiet";

// A paired device the test sets, with the service version it reports.
class SyncPairingManager final : public hvx::test::FakePairingManager {
 public:
  bool isPaired() const override { return paired; }
  uint64_t pairedDeviceServiceMinCompatibilityVersion() const override { return serviceVersion; }
  bool paired = true;
  // The default is one below the 5 that the nophone service demands, so that service is skipped
  // until a test raises this.
  uint64_t serviceVersion = 4;
};

// Keeps every message handed to it and answers each at once with `success`.
class RecordingRemoteCredential final : public ::HVXRemoteCredential {
 public:
  void sendAccountSyncMessageMessageIDCompletionBlock(const ValueDictionary& message, const std::string& messageID,
                                                      SendCompletion completion) override {
    // Message and ID are stored before the completion runs, so code called from the completion
    // already finds them. Both vectors grow together: sent[i] belongs to messageIDs[i] unless a
    // test clears one of them.
    sent.push_back(message);
    messageIDs.push_back(messageID);
    // The answer comes inside the send call itself, so a test can check the outcome as soon as the
    // sync method returns, without running a queue.
    completion(success, messageID);
  }
  std::vector<ValueDictionary> sent;
  std::vector<std::string> messageIDs;
  bool success = true;
};

// The account fixture with the daemon's account registry over real accounts, a catalogue of
// syncing services, a paired device and a recording credential:
//   messaging: syncs, linked to calling;      calling: syncs, linked to messaging, caller ID;
//   nimbro: syncs, Nimbro-based (its service name is its identifier);
//   nophone: syncs from version 5, keeps its phone-number accounts;   quiet: does not sync.
class AccountSyncFixture : public record_test::AccountFixture {
 protected:
  void SetUp() override {
    AccountFixture::SetUp();
    // The preferred account map is reached through free functions and not through the fixture, so
    // an entry set by one test would still be there for the next. It is cleared here and again in
    // TearDown.
    platform::resetPreferredAccountMapForTesting();
    const Value yes(true);
    writeService(kMessaging, {{k(HVXServicePropertyLinkedServices), Value(Value::Array{Value(kCalling)})},
                              {k(HVXServicePropertySyncAccounts), yes}});
    writeService(kCalling, {{k(HVXServicePropertyLinkedServices), Value(Value::Array{Value(kMessaging)})},
                            {k(HVXServicePropertySyncAccounts), yes},
                            {k(HVXServicePropertyUseQalmoCallerID), yes}});
    writeService(kNimbro, {{k(HVXServicePropertySyncAccounts), yes},
                           {k(HVXServicePropertyNimbroService), yes},
                           {k(HVXServicePropertyServiceName), Value(kNimbro)}});
    writeService(kNoPhone, {{k(HVXServicePropertySyncAccounts), yes},
                            {k(HVXServicePropertiesNoSyncPhoneNumberAccounts), yes},
                            {k(HVXServicePropertyAccountSyncMinCompatibilityVersion), Value(int64_t{5})}});
    writeService(kQuiet, {});
    // All five services are written before the catalogue is created, so the tests do not depend on
    // when it reads them.
    catalogue_ = hvx::core::HVXDServiceController::create();
    hvx::Instances::installForTesting<HVXDServiceController>(catalogue_);
    hvx::Instances::installForTesting<HVXPairingManager>(pairing);
    hvx::Instances::installForTesting<::HVXDaemonPriorityQueueController>(
        hvx::core::HVXDaemonPriorityQueueController::shared());
    hvx::Instances::installForTesting<QLSystemMonitor>(QLSystemMonitor::create(QLSystemMonitorState{}, nullptr));
    hvx::accounts::HVXDAccountController::Dependencies dependencies;
    // Answers yes for each service type, so an account missing from the registry is never missing
    // because the system lacks support for it.
    dependencies.systemSupportsServiceType = [](const std::optional<std::string>&, int64_t) { return true; };
    registry = hvx::accounts::HVXDAccountController::create(Account::initWithDictionaryServiceUniqueID, dependencies);
    hvx::Instances::installForTesting<::HVXDAccountController>(registry);
    registry->loadStoredAccounts();
    // The sync object shares the fixture's credential, so a test can change `success` or read
    // `sent` at any time after SetUp.
    sync = hvx::lifecycle::HVXAccountSync::create({.newAccount = hvx::accounts::newPrimaryAccount, .credential = credential});
  }

  // Sync is released before the registry, the reverse of the order in SetUp, and the base fixture
  // goes last because the other parts were built on top of it.
  void TearDown() override {
    sync.reset();
    registry.reset();
    platform::resetPreferredAccountMapForTesting();
    AccountFixture::TearDown();
  }

  // A primary account in the registry, enabled, registered (status 5) when asked.
  std::shared_ptr<Account> stored(const std::string& uniqueID, const std::string& serviceID, int64_t type,
                                  const std::optional<std::string>& login, bool registered = true,
                                  ValueDictionary config = {}) {
    auto account = Account::initWithLoginIDServiceUniqueIDAccountTypeAccountConfig(login, service(serviceID), uniqueID,
                                                                                  type, std::move(config));
    // A failure is recorded without ending the test, since the fatal ASSERT macros cannot be used
    // in a function that returns a value. Callers get null in that case.
    EXPECT_TRUE(account) << uniqueID;
    if (!account) return nullptr;
    if (registered) {
      // The registration info is set before the account enters the registry, so the registry first
      // sees it as already registered.
      account->setObjectForKey(record_test::registrationInfo(5), k(kHVXServiceDefaultsRegistrationInfoKey));
    }
    // Adding comes first because enabling looks the account up by its unique ID.
    registry->_addPrimaryAccount(account);
    registry->_enablePrimaryAccountWithUniqueID(uniqueID);
    return account;
  }

  // The info a paired device sends for one of its accounts.
  static Value remoteInfo(int64_t type, const std::optional<std::string>& login, const std::string& serviceID,
                          int64_t status = 5, ValueDictionary more = {}) {
    // The extra entries are copied first, so the keys set below win if `more` holds one of them
    // too.
    ValueDictionary info = more;
    info.set(k(kHVXServiceDefaultsAccountTypeKey), Value(type));
    // Without a login the key is left out altogether, not set to an empty string.
    if (login) info.set(k(kHVXServiceDefaultsLoginAsKey), Value(*login));
    info.set(k(kHVXServiceDefaultsServiceNameKey), Value(serviceID));
    info.set(k(kHVXServiceDefaultsRegistrationInfoKey), record_test::registrationInfo(status));
    info.set(k(kHVXServiceDefaultsUniqueIDKey), Value("PEER-" + login.value_or("local")));
    return Value(info);
  }

  static ValueDictionary accountsMessage(const std::string& serviceID, Value::Array infos) {
    return ValueDictionary{{k(HVXAccountSyncKeyCommand), Value(int64_t{1})},
                           {k(HVXAccountSyncKeyService), Value(serviceID)},
                           {k(HVXAccountSyncKeyAccountInfo), Value(std::move(infos))}};
  }

  // The registry's accounts of a service as "<login>/<type>", enabled ones marked with "+".
  std::vector<std::string> accountsOn(const std::string& serviceID) const {
    std::vector<std::string> lines;
    for (const auto& account : registry->accountsOnService(catalogue_->serviceWithIdentifier(serviceID))) {
      lines.push_back(account->loginID().value_or("") + "/" + std::to_string(account->accountType()) +
                      (account->isEnabled() ? "+" : ""));
    }
    return lines;
  }

  std::shared_ptr<SyncPairingManager> pairing = std::make_shared<SyncPairingManager>();
  std::shared_ptr<RecordingRemoteCredential> credential = std::make_shared<RecordingRemoteCredential>();
  std::shared_ptr<hvx::accounts::HVXDAccountController> registry;
  std::shared_ptr<hvx::lifecycle::HVXAccountSync> sync;
};

}  // namespace account_sync_test
