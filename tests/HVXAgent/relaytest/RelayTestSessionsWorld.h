#pragma once

// The neighbours of the invitation sessions for their tests: the session controller with the
// real-time sessions a key must not name, an account registry of fake accounts, a registration store holding one
// record, an invitation delivery whose held messages a test sets, and the registry itself on the
// test engine.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/core/HVXDService.h"
#include "HVXAgent/registration/api/HVXVexloRegistration.h"
#include "HVXAgent/registration/api/HVXVexloRegistrationKeychainManager.h"
#include "HVXAgent/relaytest/registry/HVXInvitationSessionRegistry.h"
#include "HVXAgent/relaytest/session/HVXDInvitationSession.h"
#include "HVXAgent/sessions/api/HVXDSession.h"
#include "HVXAgent/sessions/api/HVXDSessionController.h"
#include "platform/delivery/PXMessageDelivery.h"
#include "platform/foundation/HVXServiceProperties.h"
#include "platform/instances/Instances.h"
#include "platform/log/ScopedLogSink.h"
#include "platform/log/fake/RecordingLogSink.h"
#include "platform/prefs/PreferenceStore.h"
#include "platform/prefs/SharedPreferenceStore.h"
#include "platform/runtime/TestEngine.h"
#include "platform/strings/AsciiCase.h"
#include "tests/HVXAgent/accounts/fakes/FakeAccount.h"
#include "tests/HVXAgent/accounts/fakes/StubAccountController.h"
#include "tests/HVXAgent/sessions/fakes/RecordingSessionController.h"
#include "tests/support/TemporaryDirectory.h"

namespace hvx::relaytest::testing {

// Accounts in registry order; the my-ID lookup takes "P:" and the login on the named service.
class RelayTestAccountRegistry final : public hvx::testing::StubAccountController {
 public:
  // Returns a copy in the order of the list, which matters to sessions that pick the last matching
  // account.
  AccountList accounts() const override { return AccountList(list.begin(), list.end()); }
  // With duplicate IDs the first account hides the later ones.
  std::shared_ptr<HVXDAccount> accountWithUniqueID(const std::string& uniqueID) const override {
    for (const auto& account : list) {
      if (account->uniqueIDValue == uniqueID) return account;
    }
    return nullptr;
  }
  std::shared_ptr<HVXDAccount> accountWithServiceNameMyID(const std::string& serviceName,
                                                         const std::string& myID) const override {
    for (const auto& account : list) {
      const bool onService = account->serviceValue && hvx::asciiEqualIgnoringCase(account->serviceValue->identifier(), serviceName);
      if (onService && account->loginIDValue && "P:" + *account->loginIDValue == myID) return account;
    }
    return nullptr;
  }
  std::vector<std::shared_ptr<hvx::testing::FakeAccount>> list;
};

// One stored record, answered for any lookup; the lookups are recorded.
class RelayTestRegistrationStore final : public ::HVXVexloRegistrationKeychainManager {
 public:
  struct Lookup {
    std::optional<std::string> serviceType;
    int64_t registrationType = -1;
    std::optional<std::string> value;
  };
  std::vector<Registration> registrations() override { return {}; }
  Registration registrationWithServiceTypeRegistrationTypeValue(const std::optional<std::string>& serviceType,
                                                                int64_t registrationType,
                                                                const std::optional<std::string>& value) override {
    lookups.push_back({serviceType, registrationType, value});
    return record;
  }
  bool addRegistration(const Registration&) override { return true; }
  bool removeRegistration(const Registration&) override { return false; }
  bool removeAllRegistrations() override { return true; }
  std::optional<hvx::Data> authenticationCertForID(const std::optional<std::string>&) override { return std::nullopt; }
  void setAuthenticationCertForID(const std::optional<hvx::Data>&, const std::optional<std::string>&) override {}
  std::optional<std::string> smsSignatureAndMainID(std::optional<std::string>*) override { return std::nullopt; }
  void setSMSSignatureMainID(const std::optional<std::string>&, const std::optional<std::string>&) override {}
  bool saveToKeychain() override { return true; }
  bool saveToKeychainAtOnce() override { return saveToKeychain(); }
  void reloadFromKeychain() override {}

  Registration record;
  std::vector<Lookup> lookups;
};

// A delivery that sends nothing: the test sets what it holds and what it is sending.
class RelayTestHeldDelivery final : public PXMessageDelivery {
 public:
  void sendMessage(std::shared_ptr<HVXBaseMessage> message) override { held.push_back(std::move(message)); }
  // Clears what is held but not the message marked as sending; a test resets that field itself.
  void invalidate() override { held.clear(); }
  std::shared_ptr<HVXBaseMessage> currentMessage() const override { return sending; }
  // The message being sent comes first, followed by the held ones in order, so one sending and two
  // held give three. It is therefore reported both here and by currentMessage.
  std::vector<std::shared_ptr<HVXBaseMessage>> queuedMessages() const override {
    std::vector<std::shared_ptr<HVXBaseMessage>> all;
    if (sending) all.push_back(sending);
    all.insert(all.end(), held.begin(), held.end());
    return all;
  }
  std::shared_ptr<HVXBaseMessage> sending;
  std::vector<std::shared_ptr<HVXBaseMessage>> held;
};

// The installed neighbours and a registry; uninstalls everything when it goes.
class RelayTestSessionsWorld {
 public:
  RelayTestSessionsWorld() {
    store_ = platform::PreferenceStore::open(root_.path() / "prefs");
    platform::SharedPreferenceStore::install(store_);
    table->delivery = delivery;
    hvx::Instances::installForTesting<::HVXDSessionController>(table);
    hvx::Instances::installForTesting<::HVXDAccountController>(accounts);
    hvx::Instances::installForTesting<::HVXVexloRegistrationKeychainManager>(registrations);
    registry = HVXInvitationSessionRegistry::create(
        [this](hvx::crypto::KeyRef* privateKey, bool* needsMigration) {
          ++keyLoads;
          if (privateKey) *privateKey = loadedKey;
          if (needsMigration) *needsMigration = migrationPending;
          return loadedKey != nullptr && !migrationPending;
        },
        [this] { return ownPushToken; });
  }
  ~RelayTestSessionsWorld() {
    registry.reset();
    engine.runReady();
    hvx::Instances::resetForTesting();
    platform::SharedPreferenceStore::install(nullptr);
  }
  RelayTestSessionsWorld(const RelayTestSessionsWorld&) = delete;
  RelayTestSessionsWorld& operator=(const RelayTestSessionsWorld&) = delete;

  // The identifier doubles as the push topic, and the vector keeps every service made here alive
  // as long as the world.
  std::shared_ptr<::HVXDService> service(const std::string& identifier) {
    hvx::ValueDictionary properties{{std::string(HVXServicePropertyIdentifier), hvx::Value(identifier)},
                                    {std::string(HVXServicePropertyPushTopic), hvx::Value(identifier)}};
    services_.push_back(hvx::core::HVXDService::initWithServiceDictionary(properties));
    return services_.back();
  }
  // An account of type 0 on "com.vexlo.qvt", registered unless told otherwise.
  std::shared_ptr<hvx::testing::FakeAccount> addAccount(const std::string& uniqueID, const std::string& login,
                                                        int64_t status = 5, int64_t type = 0) {
    auto account = std::make_shared<hvx::testing::FakeAccount>();
    account->uniqueIDValue = uniqueID;
    account->loginIDValue = login;
    account->registrationStatusValue = status;
    account->accountTypeValue = type;
    // One service is made on first use and shared by all accounts, so an account of type 1 is on
    // "com.vexlo.qvt" too unless its test changes that.
    account->serviceValue = qvt_ ? qvt_ : (qvt_ = service("com.vexlo.qvt"));
    // The order of the calls becomes the registry order. Duplicate IDs are not rejected.
    accounts->list.push_back(account);
    return account;
  }
  // Every session gets the same single destination. The cast is unchecked and relies on the
  // registry returning this session type; a null result stays null.
  std::shared_ptr<HVXDInvitationSession> makeSession(const std::optional<std::string>& key, const std::string& uniqueID) {
    return std::static_pointer_cast<HVXDInvitationSession>(
        registry->setupNewInvitationSessionWithAccountDestinationsUniqueID(key, {"remote@example.com"}, uniqueID));
  }
  // Writes to the temporary store in the "com.vexlo.hvx" domain and returns whether the store took
  // the value.
  bool setPreference(const std::string& key, hvx::Value value) {
    return store_->setValueForKey("com.vexlo.hvx", key, std::move(value));
  }

  platform::TestEngine engine;
  std::shared_ptr<hvx::RecordingLogSink> log = std::make_shared<hvx::RecordingLogSink>();
  hvx::ScopedLogSink scopedLog{log};
  std::shared_ptr<hvx::sessions::testing::RecordingSessionController> table =
      std::make_shared<hvx::sessions::testing::RecordingSessionController>();
  std::shared_ptr<RelayTestAccountRegistry> accounts = std::make_shared<RelayTestAccountRegistry>();
  std::shared_ptr<RelayTestRegistrationStore> registrations = std::make_shared<RelayTestRegistrationStore>();
  std::shared_ptr<RelayTestHeldDelivery> delivery = std::make_shared<RelayTestHeldDelivery>();
  hvx::crypto::KeyRef loadedKey;
  bool migrationPending = false;
  int keyLoads = 0;
  std::optional<hvx::Data> ownPushToken;
  std::shared_ptr<HVXInvitationSessionRegistry> registry;

 private:
  // Declared before the store, so that the directory outlives the store opened inside it.
  hvx::test::TemporaryDirectory root_{"hvx-relaytest-sessions"};
  std::shared_ptr<platform::PreferenceStore> store_;
  std::vector<std::shared_ptr<::HVXDService>> services_;
  std::shared_ptr<::HVXDService> qvt_;
};

}  // namespace hvx::relaytest::testing
