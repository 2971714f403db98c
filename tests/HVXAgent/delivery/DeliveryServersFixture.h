#pragma once

// The sending device of a test process against a started hvx-directoryd and hvx-pushd, on the
// test engine, with what halvixd installs on the send path: the push-channel delivery over the
// device's push connection, the dual-mode delivery of peer queries, the real peer-ID manager,
// encryption controller, public-key store and message-hash store, and the attachment transfer
// service uploading to the directory's store (the bag's "attachment-upload-url"). Fake devices
// stand on both servers: a token hvx-pushd registered (what is sent to it is stored there) and
// a directory registration with a message-protection identity the test made, so the test can
// open what was encrypted for each. A test binary using it defines HVX_DIRECTORYD and HVX_PUSHD.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "HVXAgent/delivery/dualmode/PXMessageDelivery_DualMode.h"
#include "HVXAgent/encryption/controller/HVXEncryptionController.h"
#include "HVXAgent/encryption/keys/HVXPublicKeyStorage.h"
#include "HVXAgent/encryption/peers/HVXPeerIDManager.h"
#include "HVXAgent/encryption/schemes/HVXEncryptionHelpers.h"
#include "HVXAgent/registration/api/HVXVexloRegistrationKeyManager.h"
#include "platform/crypto/Cryptone.h"
#include "platform/crypto/Hex.h"
#include "platform/delivery/CurlMessageDelivery.h"
#include "platform/delivery/PXMessageDelivery.h"
#include "platform/delivery/PushMessageDelivery.h"
#include "platform/foundation/HVXRegistrationProperties.h"
#include "platform/hashpersistence/HVXMessageHashStore.h"
#include "platform/instances/Instances.h"
#include "platform/log/Logger.h"
#include "platform/push/HVXPushHandler.h"
#include "platform/transferservices/QLTransferServicesController.h"
#include "tests/HVXAgent/delivery/UnreachableNetworkDelivery.h"
#include "tests/HVXAgent/regcontroller/RegisteredAccountFixture.h"

namespace delivery_test {

using hvx::Value;
using hvx::ValueDictionary;

inline constexpr const char* kMessaging = "com.vexlo.torvik";
inline constexpr const char* kPushPort = "com.vexlo.halvixd.vps";

// A device of another person: its token at hvx-pushd, its URI and identity at the directory.
struct FakeDevice {
  std::string uri;
  hvx::Data token;
  std::shared_ptr<CRNFullIdentity> identity;
};

class DeliveryServersFixture : public regcontroller_test::RegisteredAccountFixture {
 protected:
  explicit DeliveryServersFixture(const char* rootPrefix, std::vector<std::string> pushArguments = {})
      : RegisteredAccountFixture(rootPrefix, std::move(pushArguments)) {}

  void SetUp() override {
    hvx::Logger::shared().setStandardErrorLoggingEnabled(false);
    ASSERT_NO_FATAL_FAILURE(RegisteredAccountFixture::SetUp());
    std::shared_ptr<const bool> unreachable = networkUnreachable_;
    PXMessageDelivery::setHTTPMessageDeliveryClass([unreachable]() -> std::shared_ptr<PXMessageDelivery> {
      return std::make_shared<hvx::test::UnreachableNetworkDelivery>(hvx::delivery::CurlMessageDelivery::create(),
                                                                     unreachable);
    });
    PXMessageDelivery::setVPNSMessageDeliveryClass([] {
      return hvx::delivery::PushMessageDelivery::create(
          [] { return HVXPushHandler::sharedInstanceWithPortName(kPushPort)->connection(); });
    });
    ::PXMessageDelivery_DualMode::setFactory([](int64_t type) -> std::shared_ptr<::PXMessageDelivery_DualMode> {
      return hvx::delivery::PXMessageDelivery_DualMode::initWithPreferedType(type);
    });
    hvx::Instances::installForTesting<::HVXPeerIDManager>(hvx::encryption::HVXPeerIDManager::create());
    hvx::Instances::installForTesting<HVXMessageHashStore>(HVXMessageHashStore::openForCurrentRoot());
    hvx::Instances::installForTesting<::HVXPublicKeyStorage>(hvx::encryption::HVXPublicKeyStorage::create());
    hvx::Instances::installForTesting<::HVXEncryptionHelpers>(hvx::encryption::HVXEncryptionHelpers::create());
    hvx::Instances::installForTesting<::HVXEncryptionController>(hvx::encryption::HVXEncryptionController::create());
    transfers_ = QLTransferServicesController::create();
    QLTransferServicesController::setSharedInstance(transfers_);
  }
  void TearDown() override {
    QLTransferServicesController::setSharedInstance(nullptr);
    transfers_.reset();
    PXMessageDelivery::setVPNSMessageDeliveryClass(nullptr);
    ::PXMessageDelivery_DualMode::setFactory(nullptr);
    RegisteredAccountFixture::TearDown();
    hvx::Logger::shared().resetSettingsForTesting();
  }

  // ---- the other side ----

  // A device of `uri` on both servers, with a fresh identity of its own.
  FakeDevice addDevice(const std::string& uri) {
    FakeDevice device{uri, {}, CRNFullIdentityCreateWithProtClass(CRNProtClass::D, nullptr)};
    std::optional<hvx::Data> token = push_.registerToken();
    EXPECT_TRUE(token) << "hvx-pushd registered no token";
    if (!token || !device.identity) return device;
    device.token = *token;
    std::vector<uint8_t> publicData;
    EXPECT_TRUE(CRNPIAppendSerialization(CRNPublicIdentityCopyFromPrivate(device.identity, nullptr), publicData, nullptr));
    const ValueDictionary clientData{
        {std::string(HVXIdentityClientInfoNameString()), Value(hvx::Data(publicData))},
        {std::string(HVXRegistrationPropertyPublicMessageIdentityVersion), Value(int64_t{2})}};
    EXPECT_TRUE(directory_.addDevice({{"push-token", Value(hvx::crypto::hexString(device.token))},
                                      {"user-id", Value("D:" + uri)},
                                      {"service", Value(kMessaging)},
                                      {"uris", Value(Value::Array{Value(uri)})},
                                      {"client-data", Value(clientData)}}))
        << "the directory refused the device of " << uri;
    return device;
  }
  // `count` devices of `uri`.
  std::vector<FakeDevice> addDevices(const std::string& uri, size_t count) {
    std::vector<FakeDevice> devices;
    for (size_t i = 0; i < count; ++i) devices.push_back(addDevice(uri));
    return devices;
  }

  // What hvx-pushd keeps for the device: each message as the device would receive it.
  std::vector<ValueDictionary> storedFor(const FakeDevice& device) const {
    std::vector<ValueDictionary> messages;
    for (const Value& entry : push_.storedMessages(device.token)) {
      if (const Value* message = entry.find("message"); message && message->dictionaryValue()) {
        messages.push_back(*message->dictionaryValue());
      }
    }
    return messages;
  }
  // The "send" frames this device's connection wrote, in order.
  std::vector<ValueDictionary> sendFrames() const {
    std::vector<ValueDictionary> sends;
    hvx::pushd::AdminClient::Reply reply = push_.admin().get("/admin/frames");
    const Value* frames = reply.body.find("frames");
    if (!reply.ok() || !frames || !frames->arrayValue()) return sends;
    const std::string ours = hvx::crypto::hexString(*connection_->pushToken());
    for (const Value& entry : *frames->arrayValue()) {
      const Value* frame = entry.find("frame");
      if (entry.get<std::string>("direction") != "in" || entry.get<std::string>("token") != ours || !frame ||
          frame->get<std::string>("kind") != "send" || !frame->dictionaryValue()) {
        continue;
      }
      sends.push_back(*frame->dictionaryValue());
    }
    return sends;
  }
  // The sends of one command.
  std::vector<ValueDictionary> sendFramesOfCommand(int64_t command) const {
    std::vector<ValueDictionary> sends;
    for (ValueDictionary& send : sendFrames()) {
      if (Value(send).get<int64_t>("command") == command) sends.push_back(std::move(send));
    }
    return sends;
  }
  // Peer queries the directory received.
  size_t peerQueries() const {
    size_t count = 0;
    for (const Value& request : directory_.requests()) count += request.get<std::string>("key") == "id-query";
    return count;
  }
  bool setPushFaults(const FakeDevice& device, ValueDictionary faults) const {
    return push_.setFaults(device.token, std::move(faults));
  }

  // What the sender encrypted for `device`, opened with the device's identity and checked
  // against the sender's own; none when it does not open.
  std::optional<hvx::Data> openFor(const FakeDevice& device, const hvx::Data& sealed) const {
    std::shared_ptr<CRNFullIdentity> own = ::HVXVexloRegistrationKeyManager::sharedInstance()->copyCryptoneIdentity();
    std::vector<uint8_t> out;
    if (!own || !CRNVerifyAndExposeMessage(sealed, CRNPublicIdentityCopyFromPrivate(own, nullptr), device.identity, out,
                                           nullptr)) {
      return std::nullopt;
    }
    return hvx::Data(std::move(out));
  }

  // ---- the network ----

  // The device loses its network: hvx-pushd goes away (the push connection drops) and every
  // HTTP request fails as offline.
  void loseNetwork() {
    *networkUnreachable_ = true;
    push_.kill9();
    engine_.runUntil([this] { return !connection_->isConnected(); }, kWait);
  }
  // The network comes back: hvx-pushd on its old ports, HTTP reachable, the calendar the
  // directory's again (it refuses signatures far from its own time, and the test's clock has
  // run ahead while offline); the test's clock moves on through the connection's reconnect
  // delays until it is connected again. False when it does not reconnect.
  bool regainNetwork() {
    *networkUnreachable_ = false;
    if (std::optional<double> time = directory_.serverTime()) engine_.setWallClock(*time);
    if (!push_.restartOnSamePorts()) return false;
    for (int step = 0; step < 120 && !connection_->isConnected(); ++step) {
      engine_.runUntil([this] { return connection_->isConnected(); }, 0.05);
      if (!connection_->isConnected()) engine_.advance(1);
    }
    return connection_->isConnected();
  }

  // Runs the engine until `predicate` holds, at most kWait real seconds.
  bool until(const std::function<bool()>& predicate) { return engine_.runUntil(predicate, kWait); }
  // Lets what is in flight come back, without moving the test's clock.
  void settle() { engine_.runUntil([] { return false; }, 0.3); }

  std::shared_ptr<bool> networkUnreachable_ = std::make_shared<bool>(false);
  std::shared_ptr<QLTransferServicesController> transfers_;
};

}  // namespace delivery_test
