// Peer queries against a started hvx-directoryd (and the hvx-pushd that gives the device its
// push token), in one process on the test engine: the account is registered through the device
// registration center, and the peer-ID manager of the daemon (over the dual-mode delivery, with
// the real HTTP delivery and the push-channel delivery over the push connection) sends its
// queries signed with that registration's certificate and key, over HTTP or, when the
// messaging bag's percentage lets them, through hvx-pushd's web tunnel.
//
// With HVX_SEED_DIR set, each answer the manager read is also written there as a binary property
// list, the seeds of the query-answer fuzz target.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/delivery/dualmode/PXMessageDelivery_DualMode.h"
#include "HVXAgent/encryption/peers/HVXIDQueryMessage.h"
#include "HVXAgent/encryption/peers/HVXPeerIDManager.h"
#include "HVXAgent/regcontroller/center/HVXVexloHVXRegistrationCenter.h"
#include "HVXAgent/registration/api/HVXVexloRegistration.h"
#include "HVXAgent/registration/keys/HVXVexloRegistrationKeyManager.h"
#include "platform/crypto/Hex.h"
#include "platform/delivery/PXMessageDelivery.h"
#include "platform/delivery/PushMessageDelivery.h"
#include "platform/foundation/HVXRegistrationProperties.h"
#include "platform/instances/Instances.h"
#include "platform/log/Logger.h"
#include "platform/log/ScopedLogSink.h"
#include "platform/log/fake/RecordingLogSink.h"
#include "platform/plist/BinaryPlistWriter.h"
#include "platform/prefs/QLPreferences.h"
#include "platform/prefs/SharedPreferenceStore.h"
#include "platform/serverbag/HVXServerBag.h"
#include "tests/HVXAgent/regcontroller/RegisteredAccountFixture.h"
#include "tests/support/DirectoryServerProcess.h"
#include "tests/support/TemporaryDirectory.h"

namespace {

using Registration = std::shared_ptr<HVXVexloRegistration>;
using Center = hvx::regcontroller::HVXVexloHVXRegistrationCenter;
using Manager = hvx::encryption::HVXPeerIDManager;
using hvx::Value;
using hvx::ValueDictionary;

constexpr const char* kSelf = "mailto:user@example.com";
constexpr const char* kPeer = "mailto:peer@example.com";
constexpr const char* kMessaging = "com.vexlo.torvik";

struct HeardDevice {
  std::string uri;
  hvx::Data pushToken;
  ValueDictionary clientData;
};

class PeerQueryDirectoryTest : public regcontroller_test::RegisteredAccountFixture {
 protected:
  PeerQueryDirectoryTest() : RegisteredAccountFixture("hvx-peer-query-directory") {}
  void SetUp() override {
    hvx::Logger::shared().setStandardErrorLoggingEnabled(false);
    ASSERT_NO_FATAL_FAILURE(RegisteredAccountFixture::SetUp());

    // As halvixd installs them: the manager's queries go through a dual-mode delivery.
    PXMessageDelivery::setVPNSMessageDeliveryClass(
        [this] { return hvx::delivery::PushMessageDelivery::create([this] { return connection_; }); });
    ::PXMessageDelivery_DualMode::setFactory([](int64_t type) -> std::shared_ptr<::PXMessageDelivery_DualMode> {
      return hvx::delivery::PXMessageDelivery_DualMode::initWithPreferedType(type);
    });
    manager_ = Manager::create();
    manager_->addClientDataUpdateBlockForToken(
        [this](const std::string&, const hvx::Data& token, const std::string& uri, const std::string&,
               const ValueDictionary& clientData) { heard_.push_back({uri, token, clientData}); },
        std::string("test"));
  }
  void TearDown() override {
    manager_.reset();
    PXMessageDelivery::setVPNSMessageDeliveryClass(nullptr);
    ::PXMessageDelivery_DualMode::setFactory(nullptr);
    RegisteredAccountFixture::TearDown();
    hvx::Logger::shared().resetSettingsForTesting();
  }

  // A second device on the directory, of another user, answering for kPeer.
  hvx::Data addPeerDevice() {
    const hvx::Data token(32, 0x5a);
    const ValueDictionary clientData{{std::string(HVXIdentityClientInfoNameString()), Value(hvx::Data{1, 2, 3, 4})},
                                     {"supports-things", Value(true)}};
    EXPECT_TRUE(directory_.addDevice({{"push-token", Value(hvx::crypto::hexString(token))},
                                      {"user-id", Value("D:peer")},
                                      {"service", Value(kMessaging)},
                                      {"uris", Value(Value::Array{Value(kPeer)})},
                                      {"client-data", Value(clientData)}}));
    return token;
  }

  struct Result {
    bool called = false;
    Value results;
    bool success = false;
    std::optional<Value> errors;
  };
  bool query(const std::vector<std::string>& uris, const hvx::Data& identity, Result& result) {
    return manager_->startQueryForURIsFromIdentityFromURIFromServiceForSendingForRefreshCompletionBlock(
        uris, Value(identity), kSelf, kMessaging, true, false,
        [&result](const std::string&, const Value& results, const std::string&, bool success,
                  const std::optional<Value>& errors, bool) {
          result = Result{true, results, success, errors};
        });
  }

  // An ID query as the manager builds it, signed with the registration's certificate and key.
  std::shared_ptr<HVXIDQueryMessage> signedQuery(const std::vector<std::string>& uris) {
    auto message = std::make_shared<HVXIDQueryMessage>();
    message->setURIs(uris);
    message->setSelfURI(std::string(kSelf));
    message->setIDCertificate(record_->registrationCert());
    message->setIdentityPrivateKey(::HVXVexloRegistrationKeyManager::sharedInstance()->identityPrivateKey());
    message->setPushToken(connection_->pushToken());
    message->setService(std::string(kMessaging));
    message->setUnderlyingService(std::string(kMessaging));
    message->setImportanceLevel(2);
    return message;
  }
  // The messaging bag's share of tunnel queries, as the server serves it.
  void setTunnelPercentage(int64_t percentage) {
    ASSERT_TRUE(directory_.addBagKeys({{"vpns-hvx-query-percentage", Value(percentage)}}, 1));
    ASSERT_TRUE(directory_.writeRootConfiguration(root_.path()));
    ASSERT_TRUE(HVXServerBag::sharedInstanceForBagType(1)->forceBagLoad());
  }
  struct Sent {
    int completions = 0;
    std::optional<HVXError> error;
    int64_t resultCode = -1;
  };
  // Sends `message` through the manager's query delivery, counting its completions.
  void sendThroughQueryDelivery(const std::shared_ptr<HVXIDQueryMessage>& message, Sent& sent) {
    message->setCompletionBlock([&sent](const std::shared_ptr<HVXBaseMessage>&, const std::optional<HVXError>& error,
                                        int64_t code, const std::optional<ValueDictionary>&) {
      ++sent.completions;
      sent.error = error;
      sent.resultCode = code;
    });
    manager_->queryDelivery()->sendMessage(message);
  }

  // Sends one query as the manager builds it and writes the whole answer to `file`.
  void writeAnswerSeed(const std::filesystem::path& file, const std::vector<std::string>& uris) {
    std::shared_ptr<HVXIDQueryMessage> message = signedQuery(uris);
    std::optional<ValueDictionary> answer;
    bool done = false;
    message->setCompletionBlock([&](const std::shared_ptr<HVXBaseMessage>&, const std::optional<HVXError>&, int64_t,
                                    const std::optional<ValueDictionary>& response) {
      answer = response;
      done = true;
    });
    std::shared_ptr<PXMessageDelivery> delivery = PXMessageDelivery::newHTTPMessageDelivery();
    delivery->sendMessage(message);
    ASSERT_TRUE(engine_.runUntil([&] { return done; }, kWait));
    ASSERT_TRUE(answer);
    std::filesystem::create_directories(file.parent_path());
    hvx::test::writeFile(file, *hvx::BinaryPlistWriter::encode(Value(*answer)).bytes);
  }

  size_t queriesReceived() const {
    size_t count = 0;
    for (const Value& request : directory_.requests()) count += request.get<std::string>("key") == "id-query" ? 1 : 0;
    return count;
  }
  std::optional<Value> lastQueryRecord() const {
    std::optional<Value> last;
    for (const Value& request : directory_.requests()) {
      if (request.get<std::string>("key") == "id-query") last = request;
    }
    return last;
  }

  std::shared_ptr<hvx::RecordingLogSink> log_ = std::make_shared<hvx::RecordingLogSink>();
  hvx::ScopedLogSink scopedLog_{log_};
  std::shared_ptr<Manager> manager_;
  std::vector<HeardDevice> heard_;
};

TEST_F(PeerQueryDirectoryTest, ASignedQueryFillsTheCacheAndEveryDeviceIsHeard) {
  const hvx::Data peerToken = addPeerDevice();
  Result result;
  ASSERT_TRUE(query({kPeer, kSelf}, *record_->registrationCert(), result));
  ASSERT_TRUE(engine_.runUntil([&] { return result.called; }, kWait)) << "the query was not answered";
  EXPECT_TRUE(result.success);
  EXPECT_EQ(result.results, Value(ValueDictionary{{kPeer, Value(true)}, {kSelf, Value(true)}}));
  EXPECT_FALSE(result.errors);

  std::optional<Value> received = lastQueryRecord();
  ASSERT_TRUE(received);
  EXPECT_EQ(received->find("signature")->get<bool>("valid"), true) << "signed with the registration's key";
  EXPECT_EQ(manager_->peerTokensForURIFromURIServiceFullyRemoveSelf(kPeer, kSelf, kMessaging, false),
            std::vector<hvx::Data>{peerToken});
  ASSERT_EQ(heard_.size(), 2u) << "the peer's device and our own";
  bool heardPeer = false;
  for (const HeardDevice& device : heard_) {
    if (device.pushToken != peerToken) continue;
    heardPeer = true;
    EXPECT_EQ(device.uri, kPeer);
    EXPECT_EQ(Value(device.clientData).get<hvx::Data>(HVXIdentityClientInfoNameString()), (hvx::Data{1, 2, 3, 4}));
  }
  EXPECT_TRUE(heardPeer);

  if (const char* seeds = std::getenv("HVX_SEED_DIR")) {
    writeAnswerSeed(std::filesystem::path(seeds) / "peer_and_self.bplist", {kPeer, kSelf});
    writeAnswerSeed(std::filesystem::path(seeds) / "unknown_uri.bplist", {"mailto:nobody@example.com"});
  }
}

// A query signed with a certificate the account has since replaced is refused with 5032; the
// retry carries the current one and is answered.
TEST_F(PeerQueryDirectoryTest, AScriptedBadSignatureIsRecoveredByTheRetry) {
  addPeerDevice();
  ASSERT_TRUE(directory_.setFault(ValueDictionary{{"key", Value("id-query")}, {"code", Value(int64_t{5032})}}));
  Result result;
  ASSERT_TRUE(query({kPeer}, *record_->authenticationCert(), result));
  ASSERT_TRUE(engine_.runUntil([&] { return log_->containsText("Query used old certificate, retrying"); }, kWait));
  EXPECT_EQ(queriesReceived(), 1u);
  EXPECT_FALSE(result.called);
  ASSERT_TRUE(directory_.clearFaults());

  engine_.advance(Manager::queryRetryIntervalForBadSignature());
  ASSERT_TRUE(engine_.runUntil([&] { return result.called; }, kWait)) << "the retry was not answered";
  EXPECT_TRUE(result.success);
  EXPECT_EQ(queriesReceived(), 2u);
  std::optional<Value> retried = lastQueryRecord();
  ASSERT_TRUE(retried);
  EXPECT_EQ(retried->find("signature")->get<bool>("valid"), true);
  EXPECT_TRUE(manager_->hasPeerTokensForURIFromURIService(kPeer, kSelf, kMessaging));
}

// At percentage 100 the query goes through hvx-pushd's tunnel: the directory receives it once,
// signed, and the query completes once from the push channel.
TEST_F(PeerQueryDirectoryTest, AtFullPercentageAQueryTravelsThroughThePushServersTunnel) {
  const hvx::Data peerToken = addPeerDevice();
  ASSERT_NO_FATAL_FAILURE(setTunnelPercentage(100));
  std::shared_ptr<HVXIDQueryMessage> message = signedQuery({kPeer});
  Sent sent;
  sendThroughQueryDelivery(message, sent);
  ASSERT_TRUE(engine_.runUntil([&] { return sent.completions > 0; }, kWait)) << "the tunnel query was not answered";
  engine_.runReady();
  EXPECT_EQ(sent.completions, 1);
  EXPECT_FALSE(sent.error);
  EXPECT_EQ(sent.resultCode, 0);
  EXPECT_EQ(message->deliveryMechanism(), 1);
  EXPECT_TRUE(message->attemptedPushChannel());
  ASSERT_TRUE(message->responseIdentities());
  EXPECT_TRUE(message->responseIdentities()->find(kPeer));
  EXPECT_EQ(queriesReceived(), 1u);
  std::optional<Value> received = lastQueryRecord();
  ASSERT_TRUE(received);
  EXPECT_EQ(received->find("signature")->get<bool>("valid"), true) << "signed over the tunnel's body";

  // The manager's own queries take the same road.
  Result result;
  ASSERT_TRUE(query({kPeer}, *record_->registrationCert(), result));
  ASSERT_TRUE(engine_.runUntil([&] { return result.called; }, kWait));
  EXPECT_TRUE(result.success);
  EXPECT_EQ(manager_->peerTokensForURIFromURIServiceFullyRemoveSelf(kPeer, kSelf, kMessaging, false),
            std::vector<hvx::Data>{peerToken});
  EXPECT_EQ(queriesReceived(), 2u);
}

// A scripted 5201 sends the query over HTTP at once (the directory receives it once) and stores
// the back-off; a tunnel request nobody answers falls back once, when its wait time is over.
TEST_F(PeerQueryDirectoryTest, AScriptedBackOffAndAnUnansweredTunnelEachReachTheDirectoryOverHTTPOnce) {
  addPeerDevice();
  ASSERT_NO_FATAL_FAILURE(setTunnelPercentage(100));
  ASSERT_TRUE(push_.setFaults(*connection_->pushToken(), {{"tunnelResultCode", Value(int64_t{5201})}}));
  std::shared_ptr<HVXIDQueryMessage> backedOff = signedQuery({kPeer});
  Sent first;
  sendThroughQueryDelivery(backedOff, first);
  ASSERT_TRUE(engine_.runUntil([&] { return first.completions > 0; }, kWait));
  EXPECT_EQ(first.completions, 1);
  EXPECT_FALSE(first.error);
  EXPECT_EQ(backedOff->deliveryMechanism(), 0);
  EXPECT_TRUE(backedOff->attemptedPushChannel());
  EXPECT_EQ(queriesReceived(), 1u);
  EXPECT_TRUE(log_->containsText("Entering web tunnel back-off"));

  // Without the back-off (its hour is the dual-mode tests'), a withheld tunnel request waits
  // its 10 s, once.
  ASSERT_TRUE(QLRemoveDomainValueForKey(platform::kDaemonPreferencesDomain, "DualDeliveryBackOffDate"));
  ASSERT_TRUE(push_.setFaults(*connection_->pushToken(), {{"withholdTunnel", Value(true)}}));
  std::shared_ptr<HVXIDQueryMessage> unanswered = signedQuery({kPeer});
  Sent second;
  sendThroughQueryDelivery(unanswered, second);
  ASSERT_TRUE(engine_.runUntil([&] { return log_->containsText("withheld by the admin interface") ||
                                            unanswered->attemptedPushChannel(); }, kWait));
  engine_.runUntil([] { return false; }, 0.2);
  EXPECT_EQ(queriesReceived(), 1u) << "nothing over HTTP while the tunnel may still answer";
  std::optional<double> time = directory_.serverTime();
  ASSERT_TRUE(time);
  engine_.setWallClock(*time);  // the fall-back's nonce must be fresh for the server
  engine_.advance(10);
  ASSERT_TRUE(engine_.runUntil([&] { return second.completions > 0; }, kWait));
  EXPECT_EQ(second.completions, 1);
  EXPECT_FALSE(second.error);
  EXPECT_EQ(queriesReceived(), 2u);
  engine_.advance(HVXIDQueryMessage::kDefaultQueryTimeout);
  engine_.runUntil([] { return false; }, 0.2);
  EXPECT_EQ(queriesReceived(), 2u) << "the queue's time-out sends nothing more";
  EXPECT_EQ(second.completions, 1);
}

}  // namespace
