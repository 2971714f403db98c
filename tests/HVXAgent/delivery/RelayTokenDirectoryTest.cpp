// The accessory relay token requests through the HTTP delivery to a started hvx-directoryd, on
// the test engine: what the server recorded of each (headers, body keys in order, the
// signature) and what each read of the answer.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "HVXAgent/delivery/api/messages/HVXDomovaCloudRelayAdminAccessTokenMessage.h"
#include "HVXAgent/delivery/api/messages/HVXDomovaCloudRelayConsentTokensMessage.h"
#include "HVXAgent/delivery/api/messages/HVXDomovaCloudRelayServiceUserIDsMessage.h"
#include "HVXAgent/delivery/api/messages/HVXDomovaCloudRelayUserAccessTokensMessage.h"
#include "platform/delivery/CurlMessageDelivery.h"
#include "platform/instances/Instances.h"
#include "platform/log/Logger.h"
#include "platform/messages/fake/FakePushIdentity.h"
#include "platform/runtime/TestEngine.h"
#include "tests/support/DirectoryServerProcess.h"
#include "tests/support/TemporaryDirectory.h"

namespace {

using hvx::Value;
using hvx::ValueDictionary;

// Limit for the wait in send(). When it runs out, send() returns nullopt and the caller's
// ASSERT_TRUE ends the test instead of letting it hang.
constexpr double kWait = 20;
constexpr const char* kRelay = "com.vexlo.private.domova";

// Gives a test its own server process, temporary root, generated identity and delivery. The tests
// fill in only the fields special to a message and pass it to send(), which adds the common ones,
// waits for the answer and hands back what the server recorded.
class RelayTokenDirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hvx::Logger::shared().setStandardErrorLoggingEnabled(false);
    ASSERT_TRUE(root_.ready());
    ASSERT_TRUE(directory_.start()) << "hvx-directoryd did not come up";
    std::optional<double> time = directory_.serverTime();
    ASSERT_TRUE(time);
    // The engine takes over the server's time before a message is built, so both sides work from
    // the same clock.
    engine_.setWallClock(*time);
    ASSERT_TRUE(directory_.writeRootConfiguration(root_.path()));
    identity_ = hvx::FakePushIdentity::generate();
    ASSERT_TRUE(identity_);
    delivery_ = hvx::delivery::CurlMessageDelivery::create();
  }
  // Also runs when an ASSERT in SetUp() has failed, in which case delivery_ is still null and the
  // reset does nothing.
  void TearDown() override {
    delivery_.reset();
    // With the delivery released, work that is already due gets to run before the shared instances
    // are reset below.
    engine_.runReady();
    hvx::Instances::resetForTesting();
    hvx::Logger::shared().resetSettingsForTesting();
  }

  // Signs and sends `message`; the recorded request, or none when it was not answered.
  std::optional<Value> send(const std::shared_ptr<PXHVXMessage>& message) {
    // These four setters overwrite whatever the test put there. The sub-service is the value the
    // header checks expect back as x-id-sub-service.
    message->setSubService(std::string(kRelay));
    message->setPushToken(hvx::Data(32, 0x11));
    message->setPushCertificate(identity_->certificate());
    message->setPushPrivateKey(identity_->privateKey());
    bool done = false;
    // An error or a nonzero code fails the test but still sets done, so the wait ends at once
    // rather than running to kWait.
    message->setCompletionBlock([&done](const std::shared_ptr<HVXBaseMessage>&, const std::optional<HVXError>& error,
                                        int64_t code, const std::optional<ValueDictionary>&) {
      EXPECT_FALSE(error);
      EXPECT_EQ(code, 0);
      done = true;
    });
    // Taken before sending, so that the record returned below can be shown to belong to this
    // message.
    const size_t before = directory_.requests().size();
    delivery_->sendMessage(message);
    if (!engine_.runUntil([&] { return done; }, kWait)) return std::nullopt;
    Value::Array requests = directory_.requests();
    // Exactly one new record is required. If the message reached the server twice, the count would
    // be before + 2 and the result nullopt, so an unexpected resend fails the caller too.
    if (requests.size() != before + 1) return std::nullopt;
    return requests.back();
  }
  // Lists the names in the dictionary's own iteration order, which lets the tests compare order as
  // well as content: user-id, user-handle, tokens is not alphabetical. A record whose body is
  // missing or is not a dictionary gives an empty list.
  static std::vector<std::string> bodyKeys(const Value& record) {
    std::vector<std::string> keys;
    if (const ValueDictionary* body = record.find("body") ? record.find("body")->dictionaryValue() : nullptr) {
      for (const auto& [key, value] : *body) keys.push_back(key);
    }
    return keys;
  }
  // Gives nullopt both when the record has no headers and when this one is absent, so a check for
  // absence needs another header found beside it.
  static std::optional<std::string> header(const Value& record, const char* name) {
    const Value* headers = record.find("headers");
    return headers ? headers->get<std::string>(name) : std::nullopt;
  }

  // Members are destroyed in reverse order: the delivery goes before the server process, the
  // server before its temporary root, and the engine outlives them all.
  platform::TestEngine engine_;
  hvx::test::TemporaryRoot root_{"hvx-relay-tokens"};
  hvx::test::DirectoryServerProcess directory_{HVX_DIRECTORYD};
  std::shared_ptr<const hvx::FakePushIdentity> identity_;
  std::shared_ptr<PXMessageDelivery> delivery_;
};

TEST_F(RelayTokenDirectoryTest, TheServerReceivesEachRequestAsBuiltAndItsAnswerIsRead) {
  auto admin = std::make_shared<HVXDomovaCloudRelayAdminAccessTokenMessage>();
  admin->setServiceUserID(std::string("SU:1"));
  admin->setAccessoryID(std::string("ACC-1"));
  std::optional<Value> adminRecord = send(admin);
  ASSERT_TRUE(adminRecord);
  EXPECT_EQ(adminRecord->get<std::string>("key"), std::string("id-get-admin-token"));
  // The verdict is the server's own, so this line covers the certificate and private key that
  // send() put on the message.
  EXPECT_EQ(adminRecord->find("signature")->get<bool>("valid"), true);
  EXPECT_EQ(header(*adminRecord, "x-id-sub-service"), std::string(kRelay));
  EXPECT_EQ(header(*adminRecord, "x-service-user-id"), std::string("SU:1"));
  EXPECT_EQ(header(*adminRecord, "x-protocol-version"), std::string("1"));
  EXPECT_EQ(bodyKeys(*adminRecord), std::vector<std::string>{"accessory-id"}) << "sent without its pairing token";
  EXPECT_EQ(admin->responseAccessoryID(), std::string("ACC-1"));
  // Has to be an ASSERT, because the next line reads the size through the optional.
  ASSERT_TRUE(admin->responseAdminAcccessToken());
  EXPECT_EQ(admin->responseAdminAcccessToken()->size(), 32u);
  EXPECT_TRUE(admin->responseExpiry());

  auto user = std::make_shared<HVXDomovaCloudRelayUserAccessTokensMessage>();
  user->setServiceUserID(std::string("SU:1"));
  user->setUserID(std::string("D:1"));
  user->setUserHandle(std::string("mailto:a@example.com"));
  // The accessory requests travel under the body key "tokens". One is asked for here, and one
  // access token is expected back.
  user->setAccessoryRequests(Value::Array{Value(ValueDictionary{{"accessory-id", Value("ACC-1")}})});
  std::optional<Value> userRecord = send(user);
  ASSERT_TRUE(userRecord);
  EXPECT_EQ(bodyKeys(*userRecord), (std::vector<std::string>{"user-id", "user-handle", "tokens"}));
  ASSERT_TRUE(user->responseAccessTokens());
  EXPECT_EQ(user->responseAccessTokens()->size(), 1u);

  auto consent = std::make_shared<HVXDomovaCloudRelayConsentTokensMessage>();
  consent->setServiceUserID(std::string("SU:1"));
  // Two accessories are named so that the answer must hold two tokens, which a single fixed token
  // would not satisfy.
  consent->setAccessoryIDs(Value::Array{Value("ACC-1"), Value("ACC-2")});
  consent->setAdminID(std::string("ADMIN"));
  std::optional<Value> consentRecord = send(consent);
  ASSERT_TRUE(consentRecord);
  EXPECT_EQ(bodyKeys(*consentRecord), (std::vector<std::string>{"accessory-ids", "admin-id"})) << "no expiry";
  ASSERT_TRUE(consent->responseConsentTokens());
  EXPECT_EQ(consent->responseConsentTokens()->size(), 2u);

  auto ids = std::make_shared<HVXDomovaCloudRelayServiceUserIDsMessage>();
  ids->setUserID(std::string("D:1"));
  std::optional<Value> idsRecord = send(ids);
  ASSERT_TRUE(idsRecord);
  // This request is sent without a service user ID header, since that ID is what it asks for. The
  // sub-service check on the next line shows that headers were recorded at all.
  EXPECT_FALSE(header(*idsRecord, "x-service-user-id"));
  EXPECT_EQ(header(*idsRecord, "x-id-sub-service"), std::string(kRelay));
  EXPECT_EQ(bodyKeys(*idsRecord), std::vector<std::string>{"user-id"});
  ASSERT_TRUE(ids->responseServiceUserIDs());
  // Guards the front() below, which must not be called on an empty array.
  ASSERT_EQ(ids->responseServiceUserIDs()->size(), 1u);
  const Value entry = ids->responseServiceUserIDs()->front();
  EXPECT_TRUE(entry.get<std::string>("service-user-id"));
  EXPECT_TRUE(entry.get<int64_t>("expiry"));
}

// A scripted answer of the server reaches the request like any other directory request's.
TEST_F(RelayTokenDirectoryTest, AScriptedAnswerLeavesTheResponseUnset) {
  // The fault is matched by the same key the server records for a request. Code 0 lets the checks
  // in send()'s completion block pass, so the test reaches the case of a successful answer that
  // carries no service user ID.
  ASSERT_TRUE(directory_.setFault(ValueDictionary{{"key", Value("id-get-service-user-id")}, {"code", Value(int64_t{0})}}));
  auto ids = std::make_shared<HVXDomovaCloudRelayServiceUserIDsMessage>();
  ids->setUserID(std::string("D:1"));
  // The request still has to complete and be recorded, which keeps the unset response below from
  // being explained by a lost message.
  ASSERT_TRUE(send(ids));
  EXPECT_FALSE(ids->responseServiceUserIDs());
}

}  // namespace
