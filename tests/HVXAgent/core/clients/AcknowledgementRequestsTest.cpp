// A client's acknowledgements, cancellations and application-level acknowledgements over the
// real client registry: what each deletes (only what the client is entitled to), what it sends.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/accounts/api/AccountSendSide.h"
#include "HVXAgent/core/HVXDService.h"
#include "HVXAgent/core/messaging/DaemonAcknowledgements.h"
#include "platform/foundation/HVXEntitlements.h"
#include "platform/foundation/HVXServiceProperties.h"
#include "tests/HVXAgent/accounts/fakes/FakeAccount.h"
#include "tests/HVXAgent/core/clients/ClientRegistryFixture.h"
#include "tests/HVXAgent/store/cleanup/FakeOutgoingStores.h"
#include "tests/HVXAgent/tunneldelivery/FakeUTunDeliveryController.h"

namespace clients_test {
namespace {

using hvx::core::DaemonAcknowledgements;

constexpr const char* kChat = "com.example.chat";
constexpr const char* kOther = "com.example.other";
const std::string kMessaging(kHVXMessagingEntitlement);

class ParametersSendSide final : public hvx::accounts::AccountSendSide {
 public:
  std::vector<std::shared_ptr<HVXSendParameters>> sent;
  void sendMessage(::HVXDAccount&, hvx::accounts::AccountMessageSend) override {}
  void sendMessageWithSendParameters(::HVXDAccount&, std::shared_ptr<HVXSendParameters> parameters, WillSend,
                                     Completion completion) override {
    sent.push_back(std::move(parameters));
    if (completion) completion(0, std::nullopt, true);
  }
};

class CancelRecordingDelivery final : public hvx::test::FakeUTunDeliveryController {
 public:
  std::vector<std::string> cancelled;
  void cancelMessageID(const std::string& messageID) override { cancelled.push_back(messageID); }
};

class AcknowledgementRequestsTest : public ClientRegistryFixture {
 protected:
  void SetUp() override {
    ClientRegistryFixture::SetUp();
    storeD_ = std::make_shared<hvx::test::FakeOutgoingStore>(2);
    storeC_ = std::make_shared<hvx::test::FakeOutgoingStore>(0);
    map_->stores = {storeD_, storeC_};
    hvx::Instances::installForTesting<::HVXDMessageStoreMap>(map_);
    hvx::Instances::installForTesting<hvx::accounts::AccountSendSide>(sendSide_);
    hvx::Instances::installForTesting<::HVXUTunDeliveryController>(delivery_);
    ValueDictionary properties;
    properties.set(std::string(HVXServicePropertyIdentifier), Value(kChat));
    properties.set(std::string(HVXServicePropertyPushTopic), Value("topic.chat"));
    account_->uniqueIDValue = "A1";
    account_->serviceValue = hvx::core::HVXDService::initWithServiceDictionary(properties);
    account_->ksHandleValue = "mailto:me@example.com";
    account_->fields.flags.isRegistrationActive = true;
    accounts_->byUniqueID["A1"] = account_;
    acks_ = std::make_unique<DaemonAcknowledgements>(registry_);
  }
  void TearDown() override {
    acks_.reset();
    ClientRegistryFixture::TearDown();
  }
  TestClient& client(const std::string& name, ValueDictionary entitlements) {
    const std::string executable = "/usr/libexec/acks-" + name;
    grant(executable, std::move(entitlements));
    TestClient& c = connect(name, identity(++nextPid_, 1, executable));
    EXPECT_TRUE(setUpAndWait(c, name));
    return c;
  }
  void storeRows(const std::vector<std::string>& guids) {
    for (const std::string& guid : guids) {
      hvx::test::FakeRow row;
      row.properties.guid = guid;
      storeD_->rows.push_back(row);
    }
  }
  size_t rowsLeft() const { return storeD_->rows.size(); }

  pid_t nextPid_ = 5000;
  std::shared_ptr<hvx::test::FakeOutgoingStore> storeD_;
  std::shared_ptr<hvx::test::FakeOutgoingStore> storeC_;
  std::shared_ptr<hvx::test::FakeStoreMap> map_ = std::make_shared<hvx::test::FakeStoreMap>();
  std::shared_ptr<ParametersSendSide> sendSide_ = std::make_shared<ParametersSendSide>();
  std::shared_ptr<CancelRecordingDelivery> delivery_ = std::make_shared<CancelRecordingDelivery>();
  std::shared_ptr<hvx::testing::FakeAccount> account_ = std::make_shared<hvx::testing::FakeAccount>();
  std::unique_ptr<DaemonAcknowledgements> acks_;
};

TEST_F(AcknowledgementRequestsTest, AnIncomingAcknowledgementDeletesOnlyTheAccountServicesCopy) {
  struct Case {
    const char* name;
    ValueDictionary entitlements;
    std::optional<std::string> account;
    int64_t broadcastID;
    bool deletes;
  };
  const Case cases[] = {
      {"broadcast ID 0", {{kMessaging, strings({kChat})}}, "A1", 0, true},
      {"broadcast ID 1", {{kMessaging, strings({kChat})}}, "A1", 1, true},
      {"entitled to another service", {{kMessaging, strings({kOther})}}, "A1", 1, false},
      {"no messaging entitlement", {}, "A1", 0, false},
      {"unknown account", {{kMessaging, Value(true)}}, "nobody", 0, false},
  };
  int index = 0;
  for (const Case& c : cases) {
    storeD_->deletedIncoming.clear();
    storeC_->deletedIncoming.clear();
    TestClient& caller = client("incoming-" + std::to_string(index++), c.entitlements);
    acks_->acknowledgeMessageWithStorageGUIDRealGUIDForAccountWithUniqueIDBroadcastTimeMessageSizePriorityBroadcastIDConnectionType(
        std::string("STORED-1"), std::string("REAL-1"), c.account, Value(0.25), Value(int64_t{120}),
        Value(int64_t{300}), c.broadcastID, 0, *contextOf(caller));
    acks_->acknowledgeMessageWithGUIDForAccountWithUniqueIDBroadcastTimeMessageSizePriority(
        std::string("STORED-2"), c.account, std::nullopt, std::nullopt, std::nullopt, *contextOf(caller));
    engine_.runReady();
    const std::vector<std::string> expected =
        c.deletes ? std::vector<std::string>{"STORED-1 on topic.chat", "STORED-2 on topic.chat"}
                  : std::vector<std::string>{};
    EXPECT_EQ(storeD_->deletedIncoming, expected) << c.name;
    EXPECT_EQ(storeC_->deletedIncoming, expected) << c.name;
  }
}

TEST_F(AcknowledgementRequestsTest, OutgoingAcknowledgementsAndCancelsNeedTheServicesEntitlement) {
  storeRows({"OUT-1", "OUT-2", "OUT-3"});
  TestClient& other = client("other", {{kMessaging, strings({kOther})}});
  acks_->acknowledgeOutgoingMessageWithGUIDAlternateCallbackIDForAccountWithUniqueID(
      std::string("OUT-1"), std::nullopt, std::string("A1"), *contextOf(other));
  acks_->cancelItemWithIdentifierService(std::string("OUT-2"), std::string(kChat), *contextOf(other));
  EXPECT_EQ(rowsLeft(), 3u);
  EXPECT_TRUE(delivery_->cancelled.empty());

  TestClient& chat = client("chat", {{kMessaging, strings({kChat})}});
  acks_->acknowledgeOutgoingMessageWithGUIDAlternateCallbackIDForAccountWithUniqueID(
      std::string("OUT-1"), std::nullopt, std::string("A1"), *contextOf(chat));
  acks_->cancelItemWithIdentifierService(std::string(""), std::string(kChat), *contextOf(chat));
  EXPECT_EQ(rowsLeft(), 2u);
  EXPECT_TRUE(delivery_->cancelled.empty());  // an empty GUID cancels nothing
  acks_->cancelItemWithIdentifierService(std::string("OUT-2"), std::string(kChat), *contextOf(chat));
  EXPECT_EQ(rowsLeft(), 1u);
  EXPECT_EQ(delivery_->cancelled, std::vector<std::string>{"OUT-2"});
}

TEST_F(AcknowledgementRequestsTest, AppAckGoesOutAsCommand244WithTheConnectionsMessageType) {
  TestClient& chat = client("app-ack", {{kMessaging, strings({kChat})}});
  struct Case {
    int64_t connectionType;
    int64_t messageType;
  };
  for (const Case c : {Case{2, 6}, Case{1, 4}, Case{0, 1}, Case{7, 1}}) {
    sendSide_->sent.clear();
    acks_->sendAppAckWithGUIDToDestinationForAccountWithUniqueIDConnectionType(
        std::string("MSG-1"), std::string("mailto:peer@example.com"), std::string("A1"), c.connectionType,
        *contextOf(chat));
    ASSERT_EQ(sendSide_->sent.size(), 1u) << c.connectionType;
    const HVXSendParameters& sent = *sendSide_->sent[0];
    EXPECT_EQ(sent.command(), 244);
    EXPECT_EQ(sent.priority(), 300);
    EXPECT_EQ(sent.messageType(), c.messageType) << c.connectionType;
    EXPECT_EQ(sent.peerResponseIdentifier(), std::string("MSG-1"));
    EXPECT_TRUE(sent.useDictAsTopLevel());
    EXPECT_EQ(sent.destinations(), std::vector<std::string>{"mailto:peer@example.com"});
  }
  // Nothing without a GUID, a destination or an entitled caller.
  sendSide_->sent.clear();
  TestClient& other = client("app-ack-other", {{kMessaging, strings({kOther})}});
  acks_->sendAppAckWithGUIDToDestinationForAccountWithUniqueIDConnectionType(
      std::string("MSG-1"), std::string("mailto:peer@example.com"), std::string("A1"), 0, *contextOf(other));
  acks_->sendAppAckWithGUIDToDestinationForAccountWithUniqueIDConnectionType(
      std::nullopt, std::string("mailto:peer@example.com"), std::string("A1"), 0, *contextOf(chat));
  acks_->sendAppAckWithGUIDToDestinationForAccountWithUniqueIDConnectionType(std::string("MSG-1"), std::nullopt,
                                                                             std::string("A1"), 0, *contextOf(chat));
  EXPECT_TRUE(sendSide_->sent.empty());
}

}  // namespace
}  // namespace clients_test
