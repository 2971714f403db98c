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
#include "tests/HVXAgent/accounts/fakes/QuietAccountSendSide.h"
#include "tests/HVXAgent/core/clients/ClientRegistryFixture.h"
#include "tests/HVXAgent/store/cleanup/FakeOutgoingStores.h"
#include "tests/HVXAgent/tunneldelivery/FakeUTunDeliveryController.h"

namespace clients_test {
namespace {

using hvx::core::DaemonAcknowledgements;

constexpr const char* kAcknowledgementRequestsChat = "com.example.chat";
constexpr const char* kAcknowledgementRequestsOther = "com.example.other";
// Converted once to std::string, because the entitlement dictionaries below take string keys.
const std::string kAcknowledgementRequestsMessaging(kHVXMessagingEntitlement);

class ParametersSendSide final : public hvx::accounts::testing::QuietAccountSendSide {
 public:
  std::vector<std::shared_ptr<HVXSendParameters>> sent;
  void sendMessage(::HVXDAccount&, hvx::accounts::AccountMessageSend) override {}
  void sendMessageWithSendParameters(::HVXDAccount&, std::shared_ptr<HVXSendParameters> parameters, WillSend,
                                     Completion completion) override {
    sent.push_back(std::move(parameters));
    // The completion is optional for callers, so an empty one must not be called.
    if (completion) completion(0, std::nullopt, true);
  }
};

// Notes the message IDs whose delivery was to be cancelled and does not pass the call on to the
// base fake, so the list is the whole effect of a cancel.
class CancelRecordingDelivery final : public hvx::test::FakeUTunDeliveryController {
 public:
  std::vector<std::string> cancelled;
  void cancelMessageID(const std::string& messageID) override { cancelled.push_back(messageID); }
};

// Sets up one account, A1, of the chat service, with two message stores and recorders for sends
// and delivery cancels. Tests connect clients with differing entitlements and hand their message
// contexts directly to acks_. Outgoing messages are kept as rows of storeD_, while deletes of
// incoming messages are recorded by both stores.
class AcknowledgementRequestsTest : public ClientRegistryFixture {
 protected:
  void SetUp() override {
    ClientRegistryFixture::SetUp();
    storeD_ = std::make_shared<hvx::test::FakeOutgoingStore>(2);
    storeC_ = std::make_shared<hvx::test::FakeOutgoingStore>(0);
    // Both stores go into the map, so a request that reaches just one of them shows up as a
    // difference between their records.
    map_->stores = {storeD_, storeC_};
    hvx::Instances::installForTesting<::HVXDMessageStoreMap>(map_);
    hvx::Instances::installForTesting<hvx::accounts::AccountSendSide>(sendSide_);
    hvx::Instances::installForTesting<::HVXUTunDeliveryController>(delivery_);
    // The service identifier and its push topic are different strings on purpose: entitlements are
    // matched against com.example.chat, while deletes of incoming messages are recorded under
    // topic.chat.
    ValueDictionary properties;
    properties.set(std::string(HVXServicePropertyIdentifier), Value(kAcknowledgementRequestsChat));
    properties.set(std::string(HVXServicePropertyPushTopic), Value("topic.chat"));
    account_->uniqueIDValue = "A1";
    account_->serviceValue = hvx::core::HVXDService::initWithServiceDictionary(properties);
    account_->ksHandleValue = "mailto:me@example.com";
    account_->fields.flags.isRegistrationActive = true;
    // Requests name the account by this unique ID. Any other ID, such as "nobody", finds no
    // account.
    accounts_->byUniqueID["A1"] = account_;
    // Built over the base fixture's registry, so it comes after the base SetUp.
    acks_ = std::make_unique<DaemonAcknowledgements>(registry_);
  }
  void TearDown() override {
    // Goes before the base TearDown, so that it never outlives the registry it was given in
    // working order.
    acks_.reset();
    ClientRegistryFixture::TearDown();
  }
  // Connects a client and completes its set-up. The entitlements are granted to an executable path
  // made from the name, so a test that connects several clients must give each its own name, or a
  // later grant would fall on an earlier client's path.
  TestClient& client(const std::string& name, ValueDictionary entitlements) {
    const std::string executable = "/usr/libexec/acks-" + name;
    grant(executable, std::move(entitlements));
    // A fresh pid for each client, the first being 5001. With the start time fixed at 1, a
    // repeated pid would mean the same process, and the registry would replace the earlier client.
    TestClient& c = connect(name, identity(++nextPid_, 1, executable));
    // A non-fatal check, since gtest's ASSERT macros cannot be used in a function that returns a
    // value.
    EXPECT_TRUE(setUpAndWait(c, name));
    return c;
  }
  // Rows added here carry a GUID and no owner. A test that needs the message to belong to an
  // account sets accountGUID itself afterwards.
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

// Every case sends two acknowledgements, one through each entry point, and both must have the same
// outcome. A refusal leaves both stores' records empty.
TEST_F(AcknowledgementRequestsTest, AnIncomingAcknowledgementDeletesOnlyTheAccountServicesCopy) {
  struct Case {
    const char* name;
    ValueDictionary entitlements;
    std::optional<std::string> account;
    // Passed to the first request alone, as the second entry point takes no broadcast ID.
    int64_t broadcastID;
    bool deletes;
  };
  // The two granted cases differ just in broadcast ID, so 0 and 1 must both delete. The unknown
  // account is paired with an entitlement of true, which covers any service, so its refusal comes
  // from the account and not from the entitlement.
  const Case cases[] = {
      {"broadcast ID 0", {{kAcknowledgementRequestsMessaging, strings({kAcknowledgementRequestsChat})}}, "A1", 0, true},
      {"broadcast ID 1", {{kAcknowledgementRequestsMessaging, strings({kAcknowledgementRequestsChat})}}, "A1", 1, true},
      {"entitled to another service", {{kAcknowledgementRequestsMessaging, strings({kAcknowledgementRequestsOther})}}, "A1", 1, false},
      {"no messaging entitlement", {}, "A1", 0, false},
      {"unknown account", {{kAcknowledgementRequestsMessaging, Value(true)}}, "nobody", 0, false},
  };
  int index = 0;
  for (const Case& c : cases) {
    // The stores live through the whole test, so one case's deletes would otherwise be counted in
    // the next.
    storeD_->deletedIncoming.clear();
    storeC_->deletedIncoming.clear();
    TestClient& caller = client("incoming-" + std::to_string(index++), c.entitlements);
    // The stored and real GUIDs differ so that the expected text shows which one is used: the
    // delete goes by STORED-1, and REAL-1 must not appear.
    acks_->acknowledgeMessageWithStorageGUIDRealGUIDForAccountWithUniqueIDBroadcastTimeMessageSizePriorityBroadcastIDConnectionType(
        std::string("STORED-1"), std::string("REAL-1"), c.account, Value(0.25), Value(int64_t{120}),
        Value(int64_t{300}), c.broadcastID, 0, *contextOf(caller));
    // Time, size and priority are all left out here, and the delete must still happen.
    acks_->acknowledgeMessageWithGUIDForAccountWithUniqueIDBroadcastTimeMessageSizePriority(
        std::string("STORED-2"), c.account, std::nullopt, std::nullopt, std::nullopt, *contextOf(caller));
    // Lets work queued on the engine run before the records are read, as a delete still waiting
    // would look like a refusal.
    engine_.runReady();
    const std::vector<std::string> expected =
        c.deletes ? std::vector<std::string>{"STORED-1 on topic.chat", "STORED-2 on topic.chat"}
                  : std::vector<std::string>{};
    EXPECT_EQ(storeD_->deletedIncoming, expected) << c.name;
    EXPECT_EQ(storeC_->deletedIncoming, expected) << c.name;
  }
}

// An outgoing message is deleted when the caller is entitled to the service and the stored row
// belongs to the account concerned, directly or through its main account. Each case stores one
// row, makes one request and counts what is left.
TEST_F(AcknowledgementRequestsTest, OutgoingAcknowledgementsAndCancelsDeleteOnlyTheEntitledAccountsMessages) {
  // A second account, of another service, whose messages a chat client must not reach.
  auto other = std::make_shared<hvx::testing::FakeAccount>();
  ValueDictionary properties;
  properties.set(std::string(HVXServicePropertyIdentifier), Value(kAcknowledgementRequestsOther));
  properties.set(std::string(HVXServicePropertyPushTopic), Value("topic.other"));
  other->uniqueIDValue = "B1";
  other->serviceValue = hvx::core::HVXDService::initWithServiceDictionary(properties);
  accounts_->byUniqueID["B1"] = other;
  // A cancel names a service and no account, so the accounts of each service have to be listed
  // here as well as by unique ID.
  accounts_->accountsByService[kAcknowledgementRequestsChat] = {account_};
  accounts_->accountsByService[kAcknowledgementRequestsOther] = {other};

  enum class Request { acknowledge, cancel };
  struct Case {
    const char* name;
    Request request;
    const char* clientService;
    // The stored row's owner and main owner, not what the request names. With owner "A1-sub" and
    // main owner "A1", an acknowledgement for A1 still deletes the row.
    std::optional<std::string> owner;
    std::optional<std::string> mainOwner;
    bool deletes;
    std::optional<bool> cancelsDelivery;  // unchecked when none
  };
  // The refusals have separate causes. A row owned by B1, or by nobody, fails on ownership
  // although the caller may act for A1; a client entitled to the other service fails on
  // entitlement although the row is A1's.
  const Case cases[] = {
      {"ack of the account's message", Request::acknowledge, kAcknowledgementRequestsChat, "A1", std::nullopt, true, false},
      {"ack of a message under its main account", Request::acknowledge, kAcknowledgementRequestsChat, "A1-sub", "A1", true, false},
      {"ack of another account's message", Request::acknowledge, kAcknowledgementRequestsChat, "B1", std::nullopt, false, false},
      {"ack of a message of no account", Request::acknowledge, kAcknowledgementRequestsChat, std::nullopt, std::nullopt, false, false},
      {"ack by a client of another service", Request::acknowledge, kAcknowledgementRequestsOther, "A1", std::nullopt, false, false},
      {"cancel of the service's message", Request::cancel, kAcknowledgementRequestsChat, "A1", std::nullopt, true, true},
      {"cancel of another service's message", Request::cancel, kAcknowledgementRequestsChat, "B1", std::nullopt, false, std::nullopt},
      {"cancel by a client of another service", Request::cancel, kAcknowledgementRequestsOther, "A1", std::nullopt, false, false},
  };
  int index = 0;
  for (const Case& c : cases) {
    storeD_->rows.clear();
    delivery_->cancelled.clear();
    hvx::test::FakeRow row;
    row.properties.guid = "OUT-1";
    row.properties.accountGUID = c.owner;
    row.properties.mainAccountGuid = c.mainOwner;
    storeD_->rows.push_back(row);
    // The client's entitlement lists a single service, so a chat client has no claim on
    // com.example.other and the reverse.
    TestClient& caller = client("outgoing-" + std::to_string(index++), {{kAcknowledgementRequestsMessaging, strings({c.clientService})}});
    // The same request shape whatever the message's owner: the account or service the caller names.
    if (c.request == Request::acknowledge) {
      acks_->acknowledgeOutgoingMessageWithGUIDAlternateCallbackIDForAccountWithUniqueID(
          std::string("OUT-1"), std::nullopt, std::string("A1"), *contextOf(caller));
    } else {
      acks_->cancelItemWithIdentifierService(std::string("OUT-1"), std::string(kAcknowledgementRequestsChat), *contextOf(caller));
    }
    EXPECT_EQ(rowsLeft(), c.deletes ? 0u : 1u) << c.name;
    if (c.cancelsDelivery) {
      EXPECT_EQ(delivery_->cancelled.size(), *c.cancelsDelivery ? 1u : 0u) << c.name;
    }
  }
}

// The row is owned by A1 and the client is entitled to its service, so the missing GUID is the one
// reason left for refusing. An acknowledgement is tried with an empty GUID, a cancel with an empty
// and an absent one.
TEST_F(AcknowledgementRequestsTest, AnOutgoingRequestWithoutAGUIDDeletesNothing) {
  accounts_->accountsByService[kAcknowledgementRequestsChat] = {account_};
  storeRows({"OUT-1"});
  storeD_->rows.front().properties.accountGUID = "A1";
  TestClient& chat = client("chat", {{kAcknowledgementRequestsMessaging, strings({kAcknowledgementRequestsChat})}});
  acks_->acknowledgeOutgoingMessageWithGUIDAlternateCallbackIDForAccountWithUniqueID(
      std::string(""), std::nullopt, std::string("A1"), *contextOf(chat));
  acks_->cancelItemWithIdentifierService(std::string(""), std::string(kAcknowledgementRequestsChat), *contextOf(chat));
  acks_->cancelItemWithIdentifierService(std::nullopt, std::string(kAcknowledgementRequestsChat), *contextOf(chat));
  EXPECT_EQ(rowsLeft(), 1u);
  EXPECT_TRUE(delivery_->cancelled.empty());
}

// The connection type picks the message type: 2 gives 6, 1 gives 4, and 0 gives 1. The unlisted 7
// also gives 1, so other values fall back to the same type as 0.
TEST_F(AcknowledgementRequestsTest, AppAckGoesOutAsCommand244WithTheConnectionsMessageType) {
  TestClient& chat = client("app-ack", {{kAcknowledgementRequestsMessaging, strings({kAcknowledgementRequestsChat})}});
  struct Case {
    int64_t connectionType;
    int64_t messageType;
  };
  for (const Case c : {Case{2, 6}, Case{1, 4}, Case{0, 1}, Case{7, 1}}) {
    sendSide_->sent.clear();
    acks_->sendAppAckWithGUIDToDestinationForAccountWithUniqueIDConnectionType(
        std::string("MSG-1"), std::string("mailto:peer@example.com"), std::string("A1"), c.connectionType,
        *contextOf(chat));
    // Fatal, because the next line indexes the list.
    ASSERT_EQ(sendSide_->sent.size(), 1u) << c.connectionType;
    const HVXSendParameters& sent = *sendSide_->sent[0];
    EXPECT_EQ(sent.command(), 244);
    EXPECT_EQ(sent.priority(), 300);
    EXPECT_EQ(sent.messageType(), c.messageType) << c.connectionType;
    // The acknowledged message's GUID travels as the peer response identifier.
    EXPECT_EQ(sent.peerResponseIdentifier(), std::string("MSG-1"));
    EXPECT_TRUE(sent.useDictAsTopLevel());
    EXPECT_EQ(sent.destinations(), std::vector<std::string>{"mailto:peer@example.com"});
  }
  // Nothing without a GUID, a destination or an entitled caller.
  sendSide_->sent.clear();
  // Each of the three calls that follow spoils one thing, first the caller's entitlement, then the
  // GUID, then the destination, and keeps the rest as in the sends that worked. Connection type 0
  // was among those, so it cannot be the cause.
  TestClient& other = client("app-ack-other", {{kAcknowledgementRequestsMessaging, strings({kAcknowledgementRequestsOther})}});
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
