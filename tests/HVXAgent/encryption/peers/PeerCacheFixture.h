#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "HVXAgent/encryption/peers/HVXPeerIDManager.h"
#include "tests/support/delivery/RecordingMessageDelivery.h"
#include "platform/foundation/HVXRegistrationProperties.h"
#include "platform/instances/Instances.h"
#include "platform/log/Logger.h"
#include "platform/log/fake/RecordingLogSink.h"
#include "platform/log/ScopedLogSink.h"
#include "platform/plist/XmlPlistWriter.h"
#include "platform/prefs/SharedPreferenceStore.h"
#include "platform/push/HVXPushHandler.h"
#include "platform/runtime/Clock.h"
#include "platform/runtime/TestEngine.h"
#include "platform/serverbag/HVXServerBag.h"
#include "tests/support/TemporaryDirectory.h"

namespace hvx::peers_test {

using Manager = hvx::encryption::HVXPeerIDManager;

// The default sender and service of store() and pushTokensOf(). Entries are kept apart by sender,
// so a test that stores under another sender must ask with that sender too.
inline constexpr const char* kMe = "mailto:me@example.com";
inline constexpr const char* kMessaging = "com.vexlo.torvik";
inline constexpr const char* kPeer = "mailto:peer@example.com";

// Copies the characters without a terminating zero, so tokens compare and print exactly as their
// text.
inline Data bytes(const std::string& text) { return Data(text.begin(), text.end()); }

// One device record of a query answer; each field is left out when none is given.
struct DeviceRecord {
  std::optional<Value> pushToken = Value(bytes("push-1"));
  std::optional<Value> sessionToken = Value(bytes("session-1"));
  // Seconds counted from the moment of storing: stored at time t, the defaults expire at t + 3600
  // and are due for refresh at t + 1800.
  std::optional<Value> expires = Value(int64_t{3600});
  std::optional<Value> refresh = Value(int64_t{1800});
  std::optional<Value> clientData = Value(ValueDictionary{{std::string(HVXIdentityClientInfoNameString()),
                                                           Value(bytes("public-key-1"))}});

  // A usable device named by its number: push token "push-N", session token "session-N".
  static DeviceRecord numbered(int n) {
    // Expiry and refresh keep their defaults, so numbered(1) equals a default record and
    // numbered(2) differs in its tokens and key alone.
    DeviceRecord device;
    device.pushToken = Value(bytes("push-" + std::to_string(n)));
    device.sessionToken = Value(bytes("session-" + std::to_string(n)));
    device.clientData = Value(ValueDictionary{{std::string(HVXIdentityClientInfoNameString()),
                                               Value(bytes("public-key-" + std::to_string(n)))}});
    return device;
  }

  // A field without a value leaves its key out of the record altogether, instead of storing an
  // empty value under it.
  Value value() const {
    ValueDictionary record;
    if (pushToken) record.set("push-token", *pushToken);
    if (sessionToken) record.set("session-token", *sessionToken);
    if (expires) record.set("session-token-expires-seconds", *expires);
    if (refresh) record.set("session-token-refresh-seconds", *refresh);
    if (clientData) record.set("client-data", *clientData);
    return Value(std::move(record));
  }
};

// The response identities of a query: {uri: {"identities": [device, ...]}}.
inline Value answerFor(const std::string& uri, const std::vector<DeviceRecord>& devices) {
  // Records keep the order of `devices`, and tests rely on it when comparing token lists. No
  // devices gives an empty "identities" array, not a missing one.
  Value::Array records;
  for (const DeviceRecord& device : devices) records.push_back(device.value());
  return Value(ValueDictionary{{uri, Value(ValueDictionary{{"identities", Value(std::move(records))}})}});
}

// A manager over a recording delivery in a temporary root, on the test engine. The daemon's
// push handler knows the own device's token "push-self".
class PeerCacheFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    Logger::shared().setStandardErrorLoggingEnabled(false);
    ASSERT_TRUE(root_.ready());
    HVXPushHandler::sharedInstanceWithPortName("com.vexlo.halvixd.vps")->setPushToken(myToken());
    engine_.runReady();
    delivery_ = std::make_shared<delivery::RecordingMessageDelivery>();
    manager_ = Manager::initWithMessageDeliveryDualMessageDelivery(delivery_, nullptr);
    manager_->setQueryStartHookForTesting([this](const std::vector<std::string>& uris, bool forSending,
                                                 bool forRefresh) {
      startedQueries_.push_back({uris, forSending, forRefresh});
    });
  }
  void TearDown() override {
    manager_.reset();
    Instances::resetForTesting();
    engine_.runReady();
    platform::SharedPreferenceStore::install(nullptr);
    Logger::shared().resetSettingsForTesting();
  }

  static Data myToken() { return bytes("push-self"); }

  // Stores the answer for `uri` as the query handling would.
  bool store(const std::string& uri, const std::vector<DeviceRecord>& devices, const std::string& from = kMe,
             const std::string& service = kMessaging) {
    return manager_->_setIdentityInfoForURIFromURIService(answerFor(uri, devices), uri, from, service);
  }
  std::vector<Data> pushTokensOf(const std::string& uri, const std::string& from = kMe,
                                 const std::string& service = kMessaging) {
    // Reads the raw entry without applying expiry. An empty result can mean an uncached URI as
    // well as an entry with no tokens.
    const encryption::PeerURIEntry* entry = manager_->entryForTesting(uri, from, service);
    return entry ? entry->pushTokens : std::vector<Data>{};
  }

  // Writes the bag of the type and loads it (announcing the load).
  void setBag(int64_t bagType, const ValueDictionary& values) {
    const std::filesystem::path file = HVXServerBag::pathForBagType(bagType);
    std::filesystem::create_directories(file.parent_path());
    test::writeFile(file, *XmlPlistWriter::encode(Value(values)).bytes);
    // A failed ASSERT returns from this helper alone, and such macros need a void function.
    ASSERT_TRUE(HVXServerBag::sharedInstanceForBagType(bagType)->forceBagLoad());
    engine_.runReady();
  }
  // Sets a debugging default of "com.vexlo.hvx" (a file this process owns: trusted).
  void setDebugDefault(const std::string& key, std::optional<Value> value) {
    std::shared_ptr<platform::PreferenceStore> store = platform::SharedPreferenceStore::get();
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->setValueForKey("com.vexlo.hvx", key, value));
  }

  // One call of the query start hook; the calls are kept in the order they came.
  struct StartedQuery {
    std::vector<std::string> uris;
    bool forSending;
    bool forRefresh;
  };

  // Members are built in this order and destroyed in reverse, so the engine outlives the manager,
  // and log_ exists before scopedLog_ takes it.
  platform::TestEngine engine_;
  test::TemporaryRoot root_{"hvx-peers"};
  std::shared_ptr<RecordingLogSink> log_ = std::make_shared<RecordingLogSink>();
  ScopedLogSink scopedLog_{log_};
  std::shared_ptr<delivery::RecordingMessageDelivery> delivery_;
  std::shared_ptr<Manager> manager_;
  std::vector<StartedQuery> startedQueries_;
};

}  // namespace hvx::peers_test
