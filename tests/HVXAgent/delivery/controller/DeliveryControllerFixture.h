#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/delivery/controller/HVXDeliveryController.h"
#include "HVXAgent/delivery/messages/HVXPeerAggregateMessage.h"
#include "platform/device/QLMobileNetworkManager.h"
#include "platform/foundation/HVXMessageKeys.h"
#include "platform/instances/Instances.h"
#include "platform/push/HVXPushHandler.h"
#include "platform/runtime/Clock.h"
#include "platform/runtime/TestEngine.h"
#include "platform/strings/TokenURIs.h"
#include "platform/transferservices/QLTransferServicesController.h"
#include "tests/HVXAgent/delivery/fakes/ScriptedEncryption.h"
#include "tests/HVXAgent/delivery/fakes/ScriptedPeerLookup.h"
#include "tests/HVXAgent/delivery/fakes/ScriptedPushDelivery.h"
#include "tests/support/TemporaryDirectory.h"

namespace hvx::delivery::test {

using URIs = ::HVXDeliveryController::URIs;

inline const std::string kFrom = "mailto:me@example.com";
inline const std::string kAlice = "mailto:alice@example.com";
inline const std::string kBob = "tel:+15550100";
inline const std::string kService = "com.vexlo.private.test";
inline const std::string kTopic = "com.vexlo.private.test.topic";

// 32 bytes, each equal to n, so a test can name a device by a small number.
inline Data token(uint8_t n) { return Data(32, n); }
// 20 bytes of 0x80 + n, for example 0x81 for device 1, so a session token differs from the push
// token of the same device in both length and content.
inline Data sessionToken(uint8_t n) { return Data(20, static_cast<uint8_t>(0x80 + n)); }
inline std::string tokenID(uint8_t n, const std::string& uri) { return *HVXCopyIDForTokenWithURI(token(n), uri); }

// Everything one send reports.
struct Outcome {
  // send() fills this by position, so the order of the members matters.
  struct Report {
    int64_t code;
    std::optional<HVXError> error;
    bool lastCall;
    std::optional<URIs> uris;
  };
  // In the order of the calls; early reports, with lastCall false, are kept too.
  std::vector<Report> reports;
  int acks = 0;
  int willSendCalls = 0;
  // This and the two members below stay empty unless Send::willSend is set, and hold the values of
  // the latest call.
  std::optional<std::vector<std::string>> picked;
  std::optional<std::vector<std::string>> skipped;
  std::optional<::HVXDeliveryController::PropertyMap> propertyMap;

  size_t finalCount() const {
    size_t count = 0;
    for (const Report& report : reports) count += report.lastCall ? 1 : 0;
    return count;
  }
  // The one final report; fails the test when there is not exactly one.
  Report final() const {
    // EXPECT rather than ASSERT, because gtest's fatal assertions cannot be used in a function
    // that returns a value. The test goes on, with the first final report if there are several.
    EXPECT_EQ(finalCount(), 1u);
    for (const Report& report : reports) {
      if (report.lastCall) return report;
    }
    // Reached only without a final report; -100 equals none of the codes that the tests expect.
    return {-100, std::nullopt, false, std::nullopt};
  }
};

// The arguments of one send, with the values most tests want.
struct Send {
  // Tests use designated initializers, which must follow the declaration order, so moving a member
  // can break their build.
  ValueDictionary dictionary{{std::string(HVXCommandKey), int64_t{242}}};
  // Set it to nullopt to have the payload taken from the dictionary's "pL" instead.
  std::optional<Data> dataToEncrypt = Data{'h', 'e', 'l', 'l', 'o'};
  std::string service = kService;
  bool wantsResponse = false;
  std::optional<Date> expirationDate = std::nullopt;
  bool enforceRemoteTimeouts = false;
  bool canUseLargePayload = false;
  bool sendOnePerToken = false;
  bool allowPartial = false;
  int64_t priority = 300;
  bool fireAndForget = false;
  std::string from = kFrom;
  std::optional<Data> identity = Data{1, 2, 3};
  std::optional<URIs> to = URIs{kAlice};
  std::optional<Data> accessToken = std::nullopt;
  std::optional<std::string> topic = kTopic;
  std::optional<HVXRegistrationProperties> properties = std::nullopt;
  bool fake = false;
  bool skipSelf = false;
  bool willSend = false;
};

// The delivery controller over a scripted peer lookup, encryption and push delivery, on the
// test engine; the push handler is a stand-in the test connects and disconnects.
class DeliveryControllerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    Instances::installForTesting<::HVXPeerIDManager>(peers_);
    Instances::installForTesting<::HVXEncryptionController>(encryption_);
    handler_->setConnected(true);
    engine_.runReady();
    makeController();
  }
  void TearDown() override {
    controller_.reset();
    transfers_.reset();
    Instances::resetForTesting();
  }

  void makeController() {
    HVXDeliveryController::Options options;
    options.messageDelivery = delivery_;
    options.pushHandler = handler_;
    options.networkManager = network_;
    // These callbacks capture the fixture and read its members on each call, whereas the three
    // pointers above are fixed when the controller is made.
    options.transfers = [this] { return transfers_; };
    // The argument is ignored: one value serves every caller, and nullopt means that none is set.
    options.maxTimeout = [this](const std::string&) { return bagMaxTimeout_; };
    options.forceAttachments = [this] { return forceAttachments_; };
    options.attachmentDirectory = root_.path() / "state" / "attachments";
    controller_ = HVXDeliveryController::create(std::move(options));
  }

  // The devices of a URI: tokens n..n+count-1.
  void devices(const std::string& uri, uint8_t first, size_t count) {
    std::vector<hvx::test::ScriptedPeerLookup::Device> list;
    for (size_t i = 0; i < count; ++i) {
      // devices(kAlice, 1, 3) gives tokens 1, 2 and 3. Give each URI its own range, or two URIs
      // end up with the same tokens.
      const auto n = static_cast<uint8_t>(first + i);
      // Expires an hour after the clock's time at this call, so a test that advances the engine
      // first still gets fresh devices.
      list.push_back({token(n), sessionToken(n), Date{platform::Clock::now() + 3600}});
    }
    peers_->setDevices(uri, std::move(list));
  }

  std::shared_ptr<Outcome> send(const Send& s) {
    // Shared with the callbacks, so reports that arrive after send() returns still land here, and
    // a test may drop the result. A send that fails at once has its final report in it already on
    // return.
    auto outcome = std::make_shared<Outcome>();
    ::HVXDeliveryController::WillSendBlock willSend;
    if (s.willSend) {
      willSend = [outcome](const std::shared_ptr<::HVXDeliveryController>&,
                           const std::optional<std::vector<std::string>>& picked,
                           const std::optional<std::vector<std::string>>& skipped,
                           const std::optional<::HVXDeliveryController::PropertyMap>& map) {
        ++outcome->willSendCalls;
        outcome->picked = picked;
        outcome->skipped = skipped;
        outcome->propertyMap = map;
      };
    }
    // The message ID is passed as nullopt; the other values follow in the order of Send's members.
    // Several neighbours are bools, so a swapped pair would still compile.
    controller_
        ->sendMessageDictionaryMessageIDDataToEncryptOnServiceWantsResponseExpirationDateEnforceRemoteTimeoutsCanUseLargePayloadSendOnePerTokenAllowPartialSendsToSucceedPriorityFireAndForgetFromIDFromIdentityToPeopleAccessTokenTopicRegistrationPropertiesFakeMessageAlwaysSkipSelfAckBlockWillSendBlockSendCompletionBlock(
            s.dictionary, std::nullopt, s.dataToEncrypt, s.service, s.wantsResponse, s.expirationDate,
            s.enforceRemoteTimeouts, s.canUseLargePayload, s.sendOnePerToken, s.allowPartial, s.priority,
            s.fireAndForget, s.from, s.identity, s.to, s.accessToken, s.topic, s.properties, s.fake, s.skipSelf,
            [outcome] { ++outcome->acks; }, willSend,
            [outcome](const std::shared_ptr<::HVXDeliveryController>&, const std::optional<URIs>& uris, int64_t code,
                      const std::optional<HVXError>& error, bool lastCall) {
              outcome->reports.push_back({code, error, lastCall, uris});
            });
    return outcome;
  }

  // The fan-out chunks sent so far, in order.
  std::vector<std::shared_ptr<HVXPeerAggregateMessage>> chunks() const {
    std::vector<std::shared_ptr<HVXPeerAggregateMessage>> out;
    for (const auto& message : delivery_->sent) {
      // The cast gives null for other kinds of message, such as the 155 report, so this list can
      // be shorter than delivery_->sent.
      if (auto chunk = std::dynamic_pointer_cast<HVXPeerAggregateMessage>(message)) out.push_back(chunk);
    }
    return out;
  }

  // Nothing of any send is left behind: no queued record and no fast-dormancy hold.
  void expectNothingQueued() const {
    // A send parked for the offline replay passes these checks; pendingOfflineCount() shows it.
    EXPECT_TRUE(controller_->sendQueues().isEmpty());
    EXPECT_EQ(controller_->sendQueues().recordCount(), 0u);
    EXPECT_FALSE(network_->isFastDormancyDisabled());
  }

  // Declared first, so it is built before the fakes and the handler and destroyed after them.
  platform::TestEngine engine_;
  hvx::test::TemporaryRoot root_{"hvx-delivery"};
  std::shared_ptr<hvx::test::ScriptedPeerLookup> peers_ = std::make_shared<hvx::test::ScriptedPeerLookup>();
  std::shared_ptr<hvx::test::ScriptedEncryption> encryption_ = std::make_shared<hvx::test::ScriptedEncryption>();
  std::shared_ptr<hvx::test::ScriptedPushDelivery> delivery_ = std::make_shared<hvx::test::ScriptedPushDelivery>();
  std::shared_ptr<HVXPushHandler> handler_ = std::make_shared<HVXPushHandler>("com.vexlo.halvixd.vps.test");
  // The shared instance, not a fake; the controller gets this same pointer, so its fast-dormancy
  // holds show up here.
  std::shared_ptr<QLMobileNetworkManager> network_ = QLMobileNetworkManager::sharedInstance();
  // Null unless a test sets it, and an attachment send then ends with code 4.
  std::shared_ptr<QLTransferServicesController> transfers_;
  std::optional<uint64_t> bagMaxTimeout_;
  bool forceAttachments_ = false;
  std::shared_ptr<HVXDeliveryController> controller_;
};

}  // namespace hvx::delivery::test
