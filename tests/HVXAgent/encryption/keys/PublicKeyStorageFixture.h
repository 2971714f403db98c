#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>

#include "HVXAgent/encryption/controller/HVXEncryptionController.h"
#include "HVXAgent/encryption/keys/HVXPublicKeyStorage.h"
#include "HVXAgent/encryption/keys/PersonalKeyItem.h"
#include "platform/foundation/HVXKeychainNames.h"
#include "platform/instances/Instances.h"
#include "platform/keychain/QLKeychain.h"
#include "platform/keychain/SharedCredentialStore.h"
#include "platform/log/Logger.h"
#include "platform/log/ScopedLogSink.h"
#include "platform/log/fake/RecordingLogSink.h"
#include "platform/runtime/TestEngine.h"
#include "platform/system/QLSystemMonitor.h"
#include "tests/HVXAgent/accounts/fakes/StubAccountController.h"
#include "tests/HVXAgent/encryption/fakes/RecordingPeerIDManager.h"
#include "tests/support/TemporaryDirectory.h"

namespace hvx::keys_test {

using Storage = hvx::encryption::HVXPublicKeyStorage;

inline Data bytes(const std::string& text) { return Data(text.begin(), text.end()); }

inline constexpr const char* kMe = "mailto:me@example.com";
inline constexpr const char* kPeer = "mailto:peer@example.com";
inline constexpr const char* kMessaging = "com.vexlo.torvik";
inline constexpr const char* kOther = "com.vexlo.qvt";

// The account registry's push-token map of the user's own devices.
class DeviceMapAccounts final : public hvx::testing::StubAccountController {
 public:
  // A token absent from the map gives nullopt, while one mapped to an empty string gives that
  // empty string.
  std::optional<std::string> threadSafeDeviceIDForPushToken(const Data& token) const override {
    auto found = devices.find(token);
    if (found == devices.end()) return std::nullopt;
    return found->second;
  }
  std::map<Data, std::string> devices;
};

// A peer-ID cache that holds tokens for the peer URIs it is given.
class PeersWithTokens final : public hvx::test::RecordingPeerIDManager {
 public:
  // Sender and service are ignored, so a listed URI has tokens for every pair of them. An empty
  // URI answers true without being listed.
  bool hasPeerTokensForURIFromURIService(const std::string& uri, const std::string&, const std::string&) override {
    ++asked;
    return uri.empty() || withTokens.count(uri) > 0;
  }
  std::set<std::string> withTokens;
  // Counts each call whatever its answer, so a test can tell whether the cache was consulted at
  // all.
  int asked = 0;
};

// A store on the test engine over a credential store in a temporary root, with the registry,
// the peer-ID cache, the system monitor and the encryption controller it asks.
class PublicKeyStorageFixture : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, but TearDown still runs.
  void SetUp() override {
    Logger::shared().setStandardErrorLoggingEnabled(false);
    ASSERT_TRUE(root_.ready());
    engine.setWallClock(800000000.0);
    QLSystemMonitorState state;
    // The override takes effect because SetUp runs on the fully built object; in the base
    // constructor it would not.
    state.unlockedSinceBoot = unlockedAtStart();
    monitor = QLSystemMonitor::create(state, nullptr);
    Instances::installForTesting<QLSystemMonitor>(monitor);
    Instances::installForTesting<::HVXDAccountController>(accounts);
    Instances::installForTesting<::HVXPeerIDManager>(peers);
    Instances::installForTesting<::HVXEncryptionController>(controller);
    storage = Storage::create();
  }
  void TearDown() override {
    // The fixture lets go of the storage while the registered instances are still in place.
    storage.reset();
    Instances::resetForTesting();
    platform::SharedCredentialStore::install(nullptr);
  }
  virtual bool unlockedAtStart() const { return true; }

  // The item as the credential store holds it; none when absent.
  std::optional<encryption::PersonalKeyMap> storedItem() {
    // Reads past the storage, so it shows what was persisted and not what the storage holds in
    // memory.
    std::vector<uint8_t> data;
    if (!QLGetKeychainData(&data, std::string(HVXKeychainServiceName), encryption::personalKeyItemAccount(),
                           std::nullopt)) {
      return std::nullopt;
    }
    return encryption::decodePersonalKeyItem(data);
  }
  // Service and account must match those in storedItem, or the two would address different items.
  // The map must be encodable, since the encoder's result is dereferenced directly.
  void writeItem(const encryption::PersonalKeyMap& keys) {
    ASSERT_TRUE(QLSetKeychainData(*encryption::encodePersonalKeyItem(keys), std::string(HVXKeychainServiceName),
                                  encryption::personalKeyItemAccount(), std::nullopt));
  }
  // A store as the next process makes it: nothing in memory, the credential store opened afresh.
  void restart() {
    // The registry, the clock and the temporary root stay as they are; just the storage and the
    // shared credential store are replaced.
    storage.reset();
    platform::SharedCredentialStore::install(nullptr);
    storage = Storage::create();
  }
  void storePeerKey(const std::string& key, const std::string& token, const std::string& uri = kPeer,
                    const std::string& from = kMe, const std::string& service = kMessaging) {
    storage->storePublicKeyForTokenForURIFromURIForService(bytes(key), bytes(token), uri, from, service);
  }
  std::optional<Data> peerKey(const std::string& token, const std::string& uri = kPeer,
                              const std::string& from = kMe, const std::string& service = kMessaging) {
    return storage->publicKeyForTokenForURIFromURIForService(bytes(token), uri, from, service);
  }

  // Members are destroyed in reverse order, so the engine and the temporary root outlive what is
  // declared below them.
  platform::TestEngine engine;
  test::TemporaryRoot root_{"hvx-keys"};
  std::shared_ptr<RecordingLogSink> log = std::make_shared<RecordingLogSink>();
  ScopedLogSink logScope{log};
  std::shared_ptr<QLSystemMonitor> monitor;
  std::shared_ptr<DeviceMapAccounts> accounts = std::make_shared<DeviceMapAccounts>();
  std::shared_ptr<PeersWithTokens> peers = std::make_shared<PeersWithTokens>();
  // Created while the fixture is constructed, thus before SetUp sets the clock or registers an
  // instance.
  std::shared_ptr<encryption::HVXEncryptionController> controller = encryption::HVXEncryptionController::create();
  std::shared_ptr<Storage> storage;
};

}  // namespace hvx::keys_test
