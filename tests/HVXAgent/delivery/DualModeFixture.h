#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/delivery/dualmode/HVXWebTunnelRequestMessage.h"
#include "HVXAgent/delivery/dualmode/PXMessageDelivery_DualMode.h"
#include "tests/support/delivery/RecordingMessageDelivery.h"
#include "platform/instances/Instances.h"
#include "platform/log/fake/RecordingLogSink.h"
#include "platform/log/ScopedLogSink.h"
#include "platform/plist/XmlPlistWriter.h"
#include "platform/prefs/QLPreferences.h"
#include "platform/prefs/SharedPreferenceStore.h"
#include "platform/runtime/Random.h"
#include "platform/runtime/TestEngine.h"
#include "platform/serverbag/HVXServerBag.h"
#include "tests/support/TemporaryDirectory.h"

namespace hvx::dualmode_test {

using DualMode = hvx::delivery::PXMessageDelivery_DualMode;
using hvx::Value;
using hvx::ValueDictionary;

// A request the dual-mode delivery may send either way: an important ID-query-like request
// whose completions are counted.
class TestRequest : public PXHVXMessage {
 public:
  // The tests rely on both numbers: importance 1 is refused the tunnel while 2 passes, and after
  // 20 seconds the queue's time-out sends a request still in the tunnel over HTTP.
  TestRequest() {
    setImportanceLevel(2);
    setUnderlyingService(std::string("com.vexlo.torvik"));
    setTimeout(20);
  }
  std::shared_ptr<HVXBaseMessage> copy() const override { return std::make_shared<TestRequest>(*this); }
  std::optional<std::string> bagKey() const override { return "id-query"; }
  // Reads the public field, so a test can close this gate after the request is built.
  bool allowDualDelivery() const override { return allowDual; }
  bool wantsBodySignature() const override { return true; }
  std::optional<hvx::ValueDictionary> messageBody() const override {
    return ValueDictionary{{"uris", Value(Value::Array{Value("mailto:peer@example.com")})}};
  }
  std::optional<HVXQueryStringParameters> additionalQueryStringParameters() const override { return parameters; }
  std::optional<HVXHTTPHeaders> additionalMessageHeaders() const override {
    return HVXHTTPHeaders{{"x-id-service", "com.vexlo.torvik"}};
  }
  // Keeps each response in arrival order, which lets a test tell this call apart from the
  // completion block.
  void handleResponseDictionary(const hvx::ValueDictionary& response) override { answers.push_back(response); }

  bool allowDual = true;
  std::optional<HVXQueryStringParameters> parameters;
  std::vector<ValueDictionary> answers;
};

// One entry per completion call, so a request completed twice shows as two entries.
struct Completion {
  std::optional<HVXError> error;
  int64_t resultCode = -1;
  std::optional<ValueDictionary> response;
};

// A dual-mode delivery over two recording deliveries on the test engine, with a root whose
// messaging bag and preferences the test writes.
class DualModeFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(root_.ready());
    // The bags are in place before the delivery exists; an empty messaging bag has no percentage,
    // which keeps requests on HTTP until a test sets one.
    setBag({});
    delivery_ = DualMode::createWithDeliveries(http_, vps_);
  }
  void TearDown() override {
    // The delivery goes first and the engine then runs what is ready, while the members that late
    // blocks may touch still exist. Reseeding undoes a fixed seed left by drawAfterSeed.
    delivery_.reset();
    engine_.runReady();
    platform::Random::reseedFromEntropy();
    hvx::Instances::resetForTesting();
  }

  // The messaging bag (type 1) with `keys`, loaded again; the directory bag names the URL.
  void setBag(const ValueDictionary& keys) {
    // The file is replaced, not merged: keys from an earlier call are gone, so a test that needs
    // two keys must pass both at once.
    const std::filesystem::path messaging = HVXServerBag::pathForBagType(1);
    std::filesystem::create_directories(messaging.parent_path());
    test::writeFile(messaging, *XmlPlistWriter::encode(Value(keys)).bytes);
    test::writeFile(HVXServerBag::pathForBagType(0),
                    *XmlPlistWriter::encode(Value(ValueDictionary{{"id-query", "http://127.0.0.1:9/id-query"}})).bytes);
    // Writing the file is not enough, because the shared instances live on between calls; the
    // forced load makes them take the new contents.
    ASSERT_TRUE(HVXServerBag::sharedInstanceForBagType(1)->forceBagLoad());
    ASSERT_TRUE(HVXServerBag::sharedInstanceForBagType(0)->forceBagLoad());
  }
  void setPercentage(int64_t percentage) { setBag({{"vpns-hvx-query-percentage", Value(percentage)}}); }

  std::shared_ptr<TestRequest> request() {
    auto message = std::make_shared<TestRequest>();
    message->setCompletionBlock([this](const std::shared_ptr<HVXBaseMessage>&, const std::optional<HVXError>& error,
                                       int64_t code, const std::optional<ValueDictionary>& response) {
      completions_.push_back({error, code, response});
    });
    return message;
  }
  // Sends `message` and runs what is ready; true when it went into the tunnel.
  bool send(const std::shared_ptr<TestRequest>& message) {
    const size_t before = vps_->sentMessages().size();
    delivery_->sendMessage(message);
    engine_.runReady();
    return vps_->sentMessages().size() > before;
  }
  std::shared_ptr<HVXWebTunnelRequestMessage> lastTunnel() const {
    return vps_->sentMessages().empty()
               ? nullptr
               : std::dynamic_pointer_cast<HVXWebTunnelRequestMessage>(vps_->sentMessages().back());
  }
  // How many times the HTTP delivery was given `message`.
  size_t httpSends(const std::shared_ptr<HVXBaseMessage>& message) const {
    return static_cast<size_t>(std::count(http_->sentMessages().begin(), http_->sentMessages().end(), message));
  }
  // The draw the delivery will make after seeding with `seed`.
  static int64_t drawAfterSeed(uint64_t seed) {
    platform::Random::seed(seed);
    const int64_t draw = static_cast<int64_t>(static_cast<uint32_t>(platform::Random::next()) % 101);
    platform::Random::seed(seed);
    return draw;
  }
  std::optional<Value> storedBackOff() const {
    return QLGetDomainValueForKey(platform::kDaemonPreferencesDomain, DualMode::kBackOffDateKey);
  }
  void storeBackOff(double end) {
    ASSERT_TRUE(QLSetDomainValueForKey(platform::kDaemonPreferencesDomain, std::string(DualMode::kBackOffDateKey),
                                       Value(end)));
  }
  // Answers the last tunnel request with `code` and, for 0, an HTTP answer carrying `body`.
  void answerTunnel(int64_t code, std::optional<ValueDictionary> body = std::nullopt) {
    std::shared_ptr<HVXWebTunnelRequestMessage> tunnel = lastTunnel();
    ASSERT_TRUE(tunnel);
    ValueDictionary answer{{"hs", Value(int64_t{200})}, {"s", Value(int64_t{0})}};
    if (body) answer.set("b", Value(*body));
    ASSERT_TRUE(vps_->respondToMessage(tunnel, answer, code));
    engine_.runReady();
  }

  platform::TestEngine engine_;
  test::TemporaryRoot root_{"hvx-dual-mode"};
  std::shared_ptr<RecordingLogSink> log_ = std::make_shared<RecordingLogSink>();
  // Must be declared after log_, because members are initialised in declaration order and this one
  // takes the sink.
  ScopedLogSink scopedLog_{log_};
  std::shared_ptr<delivery::RecordingMessageDelivery> http_ = std::make_shared<delivery::RecordingMessageDelivery>();
  std::shared_ptr<delivery::RecordingMessageDelivery> vps_ = std::make_shared<delivery::RecordingMessageDelivery>();
  std::shared_ptr<DualMode> delivery_;
  std::vector<Completion> completions_;
};

}  // namespace hvx::dualmode_test
