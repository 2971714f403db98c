// The account's local send: one result per device, a fall-back's result in place of the local
// one, the daily fall-back budget, and one final call; over a paired-device controller and a
// send side that record what they are asked and answer when the test says so.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/accounts/api/AccountSendSide.h"
#include "HVXAgent/accounts/api/HVXDAccountController.h"
#include "HVXAgent/accounts/api/HVXDAccountSendMessageContext.h"
#include "HVXAgent/core/HVXDService.h"
#include "HVXAgent/delivery/budget/HVXTrafficMonitor.h"
#include "HVXAgent/tunneldelivery/api/HVXUTunDeliveryController.h"
#include "platform/error/HVXErrorDomains.h"
#include "platform/foundation/HVXDeviceProperties.h"
#include "platform/foundation/HVXServiceProperties.h"
#include "platform/instances/Instances.h"
#include "platform/runtime/TestEngine.h"
#include "tests/HVXAgent/accounts/fakes/FakeAccount.h"
#include "tests/HVXAgent/accounts/fakes/RecordingAccountSendSide.h"
#include "tests/HVXAgent/accounts/fakes/StubAccountController.h"
#include "tests/HVXAgent/tunneldelivery/fakes/QuietUTunDeliveryController.h"

namespace local_send_test {
namespace {

using hvx::Value;
using hvx::ValueDictionary;
using LocalMap = HVXDAccount::LocalDestinationMap;
using Strings = std::vector<std::string>;

const std::string kServiceID = "com.vexlo.private.localtest";
const std::string kTopic = "com.vexlo.private.localtest.topic";
const std::string kDestA = "token:0A/mailto:me@example.com";
const std::string kDestB = "token:0B/mailto:me@example.com";
const std::string kPlaceholderID(HVXDeviceDefaultPairedDeviceUniqueID);

// Tests name a device by its "device-id" when they report results; "bt-id" travels along.
// NoDeviceToReportCompletesAtOnce builds an entry with "bt-id" alone instead.
ValueDictionary localEntry(const std::string& deviceID) {
  return ValueDictionary{{"bt-id", Value("BT-" + deviceID)}, {"device-id", Value(deviceID)}};
}

struct TunnelSend {
  std::optional<hvx::Data> data;
  int64_t priority = 0;
  uint32_t dataProtectionClass = 0;
  std::optional<int64_t> command;
  std::string topic;
  std::string qmtTopic;
  LocalMap map;
  HVXUTunDeliveryController::FallbackBlock fallback;
  HVXUTunDeliveryController::DeviceCompletionBlock completion;
};

// A paired-device controller that sends with the default (no paired device) and ignores the rest.
class NotPairedTunnel : public hvx::tunneldelivery::testing::QuietUTunDeliveryController {
 public:
  void setDelegate(std::weak_ptr<HVXUTunDeliveryControllerDelegate>) override {}
  void addConnectivityDelegate(std::weak_ptr<HVXUTunDeliveryControllerConnectivityDelegate>) override {}
  void removeConnectivityDelegate(const std::shared_ptr<HVXUTunDeliveryControllerConnectivityDelegate>&) override {}
  void setTopics(const std::set<std::string>&) override {}
  void admissionPolicyChangedForTopicAllowed(const std::optional<std::string>&, bool) override {}
  void defaultPeerSetLinkPreferences(const std::string&) override {}
  void localAccountSetupCompleted() override {}
  // Connectivity reads as absent; the long send method is left to the base class, whose answer
  // NotPairedEveryDeviceFailsOnce checks.
  bool defaultPeerIsConnected() const override { return false; }
  bool defaultPeerIsNearby() const override { return false; }
  bool defaultPeerIsCloudConnected() const override { return false; }
};

// Keeps each send instead of answering it, so no device finishes until a test calls the stored
// completion block.
class RecordingTunnel final : public NotPairedTunnel {
 public:
  void
  sendDataServiceProtobufResourcePathResourceMetadataPriorityDataProtectionClassNonWakingRequireBluetoothQueueOneIdentifierExpirationDateEnforceRemoteTimeoutsExpectsPeerResponseWantsAppAckCompressPayloadCompressedPeerResponseIdentifierMessageIDTopicQmtTopicCommandFromIDUriToDeviceIDBypassCadenzCadenzIdentifiersOverrideMessageTypeFallbackBlockCompletionBlock(
      const std::optional<hvx::Data>& data, const std::shared_ptr<HVXDService>&, const std::optional<HVXProtobuf>&,
      const std::optional<std::string>&, const std::optional<ValueDictionary>&, int64_t priority,
      uint32_t dataProtectionClass, bool, bool, const std::optional<std::string>&, const std::optional<hvx::Date>&,
      bool, bool, bool, bool, bool, const std::optional<std::string>&, const std::optional<std::string>&,
      const std::string& topic, const std::string& qmtTopic, std::optional<int64_t> command,
      const std::optional<std::string>&, const LocalMap& uriToDeviceID, bool, const std::optional<Strings>&, int64_t,
      FallbackBlock fallbackBlock, DeviceCompletionBlock completionBlock) override {
    // The initialisers follow TunnelSend's field order, and some neighbours share a type: topic
    // and qmtTopic could be swapped here without a compile error.
    sends.push_back({data, priority, dataProtectionClass, command, topic, qmtTopic, uriToDeviceID,
                     std::move(fallbackBlock), std::move(completionBlock)});
  }
  std::vector<TunnelSend> sends;
};


class OneAccountRegistry final : public hvx::testing::StubAccountController {
 public:
  // Looks the account up at call time, so a test that resets account makes a later fall-back find
  // none.
  std::shared_ptr<HVXDAccount> accountWithUniqueID(const std::string& uniqueID) const override {
    return account && account->uniqueID() == uniqueID ? account : nullptr;
  }
  std::shared_ptr<HVXDAccount> account;
};

// One completion call. code is the send's overall result, errorCode that of the error passed with
// it, or none when there was no error.
struct Result {
  int64_t code;
  std::optional<int64_t> errorCode;
  bool lastCall;
  friend bool operator==(const Result&, const Result&) = default;
};

class LocalSendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hvx::Instances::installForTesting<HVXUTunDeliveryController>(tunnel_);
    hvx::Instances::installForTesting<hvx::accounts::AccountSendSide>(sendSide_);
    hvx::Instances::installForTesting<HVXDAccountController>(registry_);
    setFallbackBudget(std::nullopt);
    ValueDictionary properties{{std::string(HVXServicePropertyIdentifier), Value(kServiceID)},
                               {std::string(HVXServicePropertyPushTopic), Value(kTopic)}};
    account_->uniqueIDValue = "A1";
    account_->serviceValue = hvx::core::HVXDService::initWithServiceDictionary(properties);
    account_->fields.flags.isRegistrationActive = true;
    registry_->account = account_;
  }
  void TearDown() override {
    // Work still queued runs while the test's instances are installed; after the reset it would no
    // longer find them.
    engine_.runReady();
    hvx::Instances::resetForTesting();
  }

  // The daily fall-back budget of the service; none: no budget.
  void setFallbackBudget(std::optional<int64_t> budget) {
    // Replaces the monitor rather than changing it. The lookup answers a single key, ending in
    // kServiceID; for others, and when there is no budget, it gives no value.
    hvx::Instances::installForTesting<::HVXTrafficMonitor>(
        hvx::delivery::HVXTrafficMonitor::create([budget](const std::string& key) -> std::optional<Value> {
          if (budget && key == "peer-fallback-message-budget-daily-" + kServiceID) return Value(*budget);
          return std::nullopt;
        }));
  }

  static HVXSendParameters parameters(int64_t priority = 200) {
    HVXSendParameters p;
    p.setIdentifier("MSG-1");
    p.setAccountUUID("A1");
    p.setPriority(priority);
    // sendLocally() passes {9} beside these parameters, so a test can tell which of the two was
    // sent on.
    p.setData(hvx::Data{1, 2, 3});
    p.setCommand(int64_t{100});
    return p;
  }

  // Keeps non-final calls too, so comparing results_ with a single entry also proves that the
  // completion ran once.
  hvx::accounts::AccountMessageSend::Completion record() {
    return [this](int64_t code, const std::optional<HVXError>& error, bool lastCall) {
      results_.push_back({code, error ? std::optional<int64_t>(error->code()) : std::nullopt, lastCall});
    };
  }

  // The instance form to the devices of `map`; the request the tunnel got.
  TunnelSend& sendLocally(const LocalMap& map, const HVXSendParameters& p = parameters()) {
    account_->_sendLocallyWithSendParametersUriToLocalDestinationDataProtobufCompletionBlock(
        p, map, hvx::Data{9}, std::nullopt, record());
    EXPECT_EQ(tunnel_->sends.size(), 1u);
    return tunnel_->sends.back();
  }

  platform::TestEngine engine_;
  std::shared_ptr<RecordingTunnel> tunnel_ = std::make_shared<RecordingTunnel>();
  std::shared_ptr<hvx::accounts::testing::RecordingAccountSendSide> sendSide_ = std::make_shared<hvx::accounts::testing::RecordingAccountSendSide>();
  std::shared_ptr<OneAccountRegistry> registry_ = std::make_shared<OneAccountRegistry>();
  std::shared_ptr<hvx::testing::FakeAccount> account_ = std::make_shared<hvx::testing::FakeAccount>();
  std::vector<Result> results_;
};

struct Report {
  std::string device;
  int64_t code;
};

TEST_F(LocalSendTest, OneResultPerDeviceAndOneFinalCall) {
  struct Case {
    const char* name;
    std::vector<Report> reports;
    Result expected;
  };
  // The overall code is 1 when a device failed, with the first failure's error: B with 5, then A
  // with 0, gives {1, 5}. In the row with a second report A's 4 stands, its later 0 is ignored,
  // and the final call still waits for B.
  const std::vector<Case> cases = {
      {"both delivered", {{"A", 0}, {"B", 0}}, {0, std::nullopt, true}},
      {"the failing device last", {{"A", 0}, {"B", 5}}, {1, 5, true}},
      {"a later success does not hide the other device's failure", {{"B", 5}, {"A", 0}}, {1, 5, true}},
      {"the first failure is reported", {{"A", 7}, {"B", 5}}, {1, 7, true}},
      {"a device's second report changes nothing", {{"A", 4}, {"A", 0}, {"B", 0}}, {1, 4, true}},
      {"unknown devices are ignored", {{"C", 0}, {"A", 0}, {"B", 0}}, {0, std::nullopt, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tunnel_->sends.clear();
    results_.clear();
    TunnelSend& send = sendLocally({{kDestA, localEntry("A")}, {kDestB, localEntry("B")}});
    for (size_t i = 0; i < c.reports.size(); ++i) {
      // Checked before each report, so the final call can come with the last one alone; the
      // unknown C must not count as one of the two devices.
      EXPECT_TRUE(results_.empty()) << "a final call before every device finished";
      send.completion(c.reports[i].code, c.reports[i].device);
    }
    EXPECT_EQ(results_, std::vector<Result>{c.expected});
  }
}

TEST_F(LocalSendTest, FallbackResultCountsInPlaceOfTheLocalOne) {
  struct Case {
    const char* name;
    int64_t priority;
    // In order: "F" asks for the fall-back, "L<code>" the local result, "R<code>" the fall-back's
    // last call.
    std::vector<std::string> steps;
    Result expected;
    int64_t remotePriority;
  };
  const std::vector<Case> cases = {
      {"local failure, fall-back success", 200, {"F", "L3", "R0"}, {0, std::nullopt, true}, 300},
      {"fall-back success while the local send is pending", 100, {"F", "R0"}, {0, std::nullopt, true}, 100},
      {"local success while the fall-back runs", 300, {"F", "L0"}, {0, std::nullopt, true}, 300},
      {"both fail: the first failure", 200, {"F", "R2", "L3"}, {1, 2, true}, 300},
      {"both fail, local first", 200, {"F", "L3", "R2"}, {1, 3, true}, 300},
      {"a failed fall-back is overridden by a local success", 200, {"F", "R2", "L0"}, {0, std::nullopt, true}, 300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tunnel_->sends.clear();
    sendSide_->remoteSends.clear();
    results_.clear();
    TunnelSend& send = sendLocally({{kDestA, localEntry("A")}}, parameters(c.priority));
    ASSERT_TRUE(send.fallback);
    for (const std::string& step : c.steps) {
      EXPECT_TRUE(results_.empty()) << step;
      const int64_t code = step.size() > 1 ? std::stoll(step.substr(1)) : 0;
      if (step == "F") {
        send.fallback(kDestA, std::string("A"));
        ASSERT_EQ(sendSide_->remoteSends.size(), 1u);
        const HVXSendParameters& remote = sendSide_->remoteSends[0].parameters;
        EXPECT_EQ(remote.destinations(), Strings{kDestA});
        EXPECT_TRUE(remote.wantsDeliveryStatus());
        EXPECT_EQ(remote.priority(), c.remotePriority);
        EXPECT_EQ(sendSide_->remoteSends[0].data, hvx::Data{9});
      } else if (step[0] == 'L') {
        send.completion(code, std::string("A"));
      } else {
        std::optional<HVXError> error;
        if (code) error = HVXError(std::string(HVXSendErrorDomain), code);
        sendSide_->remoteSends[0].completion(0, std::nullopt, false);  // the server's acknowledgement
        sendSide_->remoteSends[0].completion(code, error, true);
      }
    }
    EXPECT_EQ(results_, std::vector<Result>{c.expected});
  }
}

TEST_F(LocalSendTest, FallbackRefusals) {
  // The paired device itself has no server route; a device falls back once.
  TunnelSend& send = sendLocally({{std::string(HVXDefaultPairedDevice), localEntry(kPlaceholderID)},
                                  {"token:0C/mailto:__localURI__", localEntry("P2")},
                                  {kDestA, localEntry("A")}});
  send.fallback(std::string(HVXDefaultPairedDevice), kPlaceholderID);
  send.fallback("token:0C/mailto:__localURI__", std::string("P2"));
  send.fallback(kDestA, std::nullopt);
  EXPECT_TRUE(sendSide_->remoteSends.empty());
  send.fallback(kDestA, std::string("A"));
  send.fallback(kDestA, std::string("A"));
  EXPECT_EQ(sendSide_->remoteSends.size(), 1u);
  // A device whose local send finished no longer falls back.
  send.completion(0, std::string("P2"));
  send.fallback("token:0D/mailto:x@example.com", std::string("P2"));
  EXPECT_EQ(sendSide_->remoteSends.size(), 1u);

  // Forced local delivery gives the controller no fall-back at all.
  HVXSendParameters forced = parameters();
  forced.setLocalDelivery(true);
  tunnel_->sends.clear();
  EXPECT_FALSE(sendLocally({{kDestA, localEntry("A")}}, forced).fallback);
}

TEST_F(LocalSendTest, SpentFallbackBudgetWaitsForTheLocalResult) {
  setFallbackBudget(1);
  TunnelSend& send = sendLocally({{kDestA, localEntry("A")}, {kDestB, localEntry("B")}});
  send.fallback(kDestA, std::string("A"));
  send.fallback(kDestB, std::string("B"));
  ASSERT_EQ(sendSide_->remoteSends.size(), 1u) << "the second fall-back of the day is over budget";
  EXPECT_EQ(sendSide_->remoteSends[0].parameters.destinations(), Strings{kDestA});
  sendSide_->remoteSends[0].completion(0, std::nullopt, true);
  EXPECT_TRUE(results_.empty());
  send.completion(6, std::string("B"));
  EXPECT_EQ(results_, (std::vector<Result>{{1, 6, true}}));
}

TEST_F(LocalSendTest, ClassFormReadsTheContextAndFindsTheAccountAtFallback) {
  auto context = std::make_shared<HVXDAccountSendMessageContext>();
  context->setServicePushTopic(kTopic);
  context->setSubService("com.vexlo.private.localtest.sub");
  context->setDataProtectionClass(1);
  HVXSendParameters p = parameters();
  p.setCadenzIdentifiersOverride(Strings{"zeta", "Alpha", "beta"});
  p.setResourcePath("/tmp/resource");
  p.setDataToEncrypt(hvx::Data{7, 7});
  HVXDAccount::_sendLocallyWithSendParametersServiceUriToLocalDestinationDataProtobufThreadContextCompletionBlock(
      p, account_->serviceValue, {{kDestA, localEntry("A")}, {kDestB, localEntry("B")}}, hvx::Data{9}, std::nullopt,
      context, record());
  ASSERT_EQ(tunnel_->sends.size(), 1u);
  TunnelSend& send = tunnel_->sends[0];
  EXPECT_EQ(send.topic, "com.vexlo.private.localtest.sub");
  EXPECT_EQ(send.qmtTopic, "com.vexlo.private.localtest.sub-Alpha");
  EXPECT_EQ(send.dataProtectionClass, 1u);
  EXPECT_EQ(send.command, 245) << "a resource transfer";
  EXPECT_EQ(send.data, (hvx::Data{7, 7})) << "the data to encrypt replaces the data";

  // The account is gone when A falls back: A's fall-back fails with 2 and A still waits for its
  // local result; one final call.
  registry_->account.reset();
  send.fallback(kDestA, std::string("A"));
  EXPECT_TRUE(sendSide_->remoteSends.empty());
  EXPECT_TRUE(results_.empty());
  send.completion(0, std::string("B"));
  send.completion(3, std::string("A"));
  EXPECT_EQ(results_, (std::vector<Result>{{2, 2, true}}));
}

TEST_F(LocalSendTest, ClassFormOfALocalAdHocServiceNeverFallsBack) {
  auto context = std::make_shared<HVXDAccountSendMessageContext>();
  context->setServicePushTopic(kTopic);
  // The ad hoc type takes the fall-back away by itself, as parameters() does not force local
  // delivery.
  context->setServiceAdHocType(5);
  HVXDAccount::_sendLocallyWithSendParametersServiceUriToLocalDestinationDataProtobufThreadContextCompletionBlock(
      parameters(), account_->serviceValue, {{kDestA, localEntry("A")}}, std::nullopt, std::nullopt, context,
      record());
  ASSERT_EQ(tunnel_->sends.size(), 1u);
  EXPECT_FALSE(tunnel_->sends[0].fallback);
  EXPECT_EQ(tunnel_->sends[0].topic, kTopic) << "no sub-service: the service's topic";
}

TEST_F(LocalSendTest, NoDeviceToReportCompletesAtOnce) {
  // The entry has no "device-id", so no device could report a result; the send is expected to fail
  // with 1 without reaching the tunnel.
  account_->_sendLocallyWithSendParametersUriToLocalDestinationDataProtobufCompletionBlock(
      parameters(), {{kDestA, ValueDictionary{{"bt-id", Value("BT")}}}}, std::nullopt, std::nullopt, record());
  EXPECT_TRUE(tunnel_->sends.empty());
  engine_.runReady();
  EXPECT_EQ(results_, (std::vector<Result>{{1, 1, true}}));
}

TEST_F(LocalSendTest, NotPairedEveryDeviceFailsOnce) {
  auto notPaired = std::make_shared<NotPairedTunnel>();
  hvx::Instances::installForTesting<HVXUTunDeliveryController>(notPaired);
  EXPECT_FALSE(notPaired->localSetupInProgress());
  EXPECT_FALSE(notPaired->hasSpaceForMessagesWithPriorityDataProtectionClass(300, 0));
  account_->_sendLocallyWithSendParametersUriToLocalDestinationDataProtobufCompletionBlock(
      parameters(), {{kDestA, localEntry("A")}, {kDestB, localEntry("B")}}, std::nullopt, std::nullopt, record());
  EXPECT_TRUE(results_.empty()) << "the controller answers on the main queue, later";
  engine_.runReady();
  EXPECT_EQ(sendSide_->remoteSends.size(), 0u);
  EXPECT_EQ(results_, (std::vector<Result>{{1, 1, true}}));
}

}  // namespace
}  // namespace local_send_test
