// The accessory relay token requests: bag keys, headers with their warnings in order, bodies,
// the reading of answers and copies.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "HVXAgent/delivery/api/messages/HVXDomovaCloudRelayAdminAccessTokenMessage.h"
#include "HVXAgent/delivery/api/messages/HVXDomovaCloudRelayConsentTokensMessage.h"
#include "HVXAgent/delivery/api/messages/HVXDomovaCloudRelayServiceUserIDsMessage.h"
#include "HVXAgent/delivery/api/messages/HVXDomovaCloudRelayUserAccessTokensMessage.h"
#include "platform/log/ScopedLogSink.h"
#include "platform/log/fake/RecordingLogSink.h"

namespace {

using hvx::Value;
using hvx::ValueDictionary;

// Works on the messages directly, with no engine or server: headers and bodies are asked for,
// answers are handed in as dictionaries, and the recorded log shows what was reported missing.
class RelayTokenMessagesTest : public ::testing::Test {
 protected:
  // The missing-entry warnings logged so far, in order, as "key context".
  std::vector<std::string> warnings() const {
    std::vector<std::string> found;
    constexpr std::string_view kPrefix = "Warning, missing ";
    for (const auto& record : log_->records()) {
      const size_t at = record.text.find(kPrefix);
      // Records without the prefix are skipped, so other logging does not disturb the comparison.
      if (at == std::string::npos) continue;
      std::string rest = record.text.substr(at + kPrefix.size());
      // Cuts the text at the separator, which is 11 characters long: "accessory-id to add to
      // dictionary" becomes "accessory-id dictionary". A record with the prefix must also hold the
      // separator.
      const size_t to = rest.find(" to add to ");
      found.push_back(rest.substr(0, to) + " " + rest.substr(to + 11));
    }
    return found;
  }
  // Keeps the dictionary's iteration order, so comparing the result also checks the order in which
  // the body was built.
  static std::vector<std::string> keysOf(const ValueDictionary& body) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : body) keys.push_back(key);
    return keys;
  }

  // Must stay above scope_, whose initializer uses it.
  std::shared_ptr<hvx::RecordingLogSink> log_ = std::make_shared<hvx::RecordingLogSink>();
  hvx::ScopedLogSink scope_{log_};
};

TEST_F(RelayTokenMessagesTest, EachRequestHasItsKeyAndTheBaseSettings) {
  const std::shared_ptr<PXHVXMessage> requests[] = {
      std::make_shared<HVXDomovaCloudRelayAdminAccessTokenMessage>(), std::make_shared<HVXDomovaCloudRelayUserAccessTokensMessage>(),
      std::make_shared<HVXDomovaCloudRelayConsentTokensMessage>(), std::make_shared<HVXDomovaCloudRelayServiceUserIDsMessage>()};
  // Paired with requests by index, so both lists have to be extended or reordered together.
  const char* keys[] = {"id-get-admin-token", "id-get-user-token", "id-get-consent-token", "id-get-service-user-id"};
  // A plain base message supplies the expected settings. The test therefore pins that the four
  // requests do not differ from the base, not what the values are.
  const PXHVXMessage base;
  for (size_t i = 0; i < std::size(requests); ++i) {
    SCOPED_TRACE(keys[i]);
    EXPECT_EQ(requests[i]->bagKey(), std::string(keys[i]));
    EXPECT_EQ(requests[i]->timeout(), base.timeout());
    EXPECT_EQ(requests[i]->wantsExtraTimeoutRetry(), base.wantsExtraTimeoutRetry());
    EXPECT_EQ(requests[i]->wantsBodySignature(), base.wantsBodySignature());
    EXPECT_EQ(requests[i]->wantsManagedRetries(), base.wantsManagedRetries());
  }
}

TEST_F(RelayTokenMessagesTest, AnEmptyRequestWarnsForEachHeaderAndBodyKeyInOrder) {
  struct Case {
    std::shared_ptr<PXHVXMessage> message;
    std::vector<std::string> warned;
  };
  // The lists leave out what may be absent without a warning: the accessory requests of the user
  // tokens message and the expiry of the consent message. The last request does not warn about
  // x-service-user-id, as it does not send that header.
  const Case cases[] = {
      {std::make_shared<HVXDomovaCloudRelayAdminAccessTokenMessage>(),
       {"x-id-sub-service dictionary", "x-service-user-id dictionary", "accessory-id dictionary",
        "pairing-token dictionary"}},
      {std::make_shared<HVXDomovaCloudRelayUserAccessTokensMessage>(),
       {"x-id-sub-service dictionary", "x-service-user-id dictionary", "user-id dictionary", "user-handle dictionary"}},
      {std::make_shared<HVXDomovaCloudRelayConsentTokensMessage>(),
       {"x-id-sub-service dictionary", "x-service-user-id dictionary", "accessory-ids dictionary", "admin-id dictionary"}},
      {std::make_shared<HVXDomovaCloudRelayServiceUserIDsMessage>(), {"x-id-sub-service dictionary", "user-id dictionary"}},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(std::string(row.message->className()));
    // One log serves all rows, so it is emptied to keep the warnings of the row before out of this
    // one.
    log_->clear();
    // The headers are built before the body because building is what logs the warnings, and the
    // expected lists name the header entries first. Swapping the two calls would change the
    // recorded order.
    const HVXHTTPHeaders headers = *row.message->additionalMessageHeaders();
    // The protocol version does not depend on a property, so it is present even on an untouched
    // message.
    EXPECT_EQ(headers, (HVXHTTPHeaders{{"x-protocol-version", "1"}}));
    EXPECT_EQ(*row.message->messageBody(), ValueDictionary{}) << "no optional key without its value";
    EXPECT_EQ(warnings(), row.warned);
  }
}

TEST_F(RelayTokenMessagesTest, FilledRequestsCarryEveryHeaderAndBodyKeyInOrder) {
  HVXDomovaCloudRelayAdminAccessTokenMessage admin;
  admin.setSubService(std::string("com.vexlo.private.domova"));
  admin.setServiceUserID(std::string("SU:1"));
  admin.setAccessoryID(std::string("ACC-1"));
  EXPECT_EQ(*admin.additionalMessageHeaders(), (HVXHTTPHeaders{{"x-id-sub-service", "com.vexlo.private.domova"},
                                                               {"x-service-user-id", "SU:1"},
                                                               {"x-protocol-version", "1"}}));
  // Starts afresh after the headers, so that the warnings compared below come from building the
  // body alone.
  log_->clear();
  EXPECT_EQ(keysOf(*admin.messageBody()), std::vector<std::string>{"accessory-id"}) << "without its pairing token";
  EXPECT_EQ(warnings(), std::vector<std::string>{"pairing-token dictionary"});
  // The body is built anew on each call, so the same message now gains the key, placed after
  // accessory-id.
  admin.setPairingToken(hvx::Data{9, 9});
  EXPECT_EQ(keysOf(*admin.messageBody()), (std::vector<std::string>{"accessory-id", "pairing-token"}));

  HVXDomovaCloudRelayUserAccessTokensMessage user;
  user.setUserID(std::string("D:1"));
  user.setUserHandle(std::string("mailto:a@example.com"));
  // The pairing-token warning of the admin message is still in the log and would fail the
  // emptiness check below.
  log_->clear();
  EXPECT_EQ(keysOf(*user.messageBody()), (std::vector<std::string>{"user-id", "user-handle"}));
  EXPECT_TRUE(warnings().empty()) << "no warning for the absent accessory requests";
  user.setAccessoryRequests(Value::Array{Value(ValueDictionary{{"accessory-id", Value("ACC-1")}})});
  EXPECT_EQ(keysOf(*user.messageBody()), (std::vector<std::string>{"user-id", "user-handle", "tokens"}));

  HVXDomovaCloudRelayConsentTokensMessage consent;
  consent.setAccessoryIDs(Value::Array{Value("ACC-1"), Value("ACC-2")});
  consent.setAdminID(std::string("ADMIN"));
  log_->clear();
  EXPECT_EQ(keysOf(*consent.messageBody()), (std::vector<std::string>{"accessory-ids", "admin-id"}));
  EXPECT_TRUE(warnings().empty()) << "no warning for the absent expiry";
  // The consent expiry is a string and goes into the body unchanged, unlike the integer expiry
  // read from an admin answer.
  consent.setExpiry(std::string("2030-01-01"));
  // Wrapping the body in a Value gives access to the typed get, which yields the expiry only as a
  // string here.
  EXPECT_EQ(Value(*consent.messageBody()).get<std::string>("expiry"), std::string("2030-01-01"));

  HVXDomovaCloudRelayServiceUserIDsMessage ids;
  ids.setSubService(std::string("com.vexlo.private.domova"));
  EXPECT_EQ(*ids.additionalMessageHeaders(),
            (HVXHTTPHeaders{{"x-protocol-version", "1"}, {"x-id-sub-service", "com.vexlo.private.domova"}}));
  // Looks for the name itself, in addition to the comparison of the whole set above.
  EXPECT_FALSE(ids.additionalMessageHeaders()->count("x-service-user-id"));
}

TEST_F(RelayTokenMessagesTest, AnswersFillOnlyWhatTheyCarry) {
  HVXDomovaCloudRelayAdminAccessTokenMessage admin;
  // The first answer fills the three response properties. The second one then has something to
  // leave alone, which an unset property could not show.
  admin.handleResponseDictionary(
      {{"accessory-id", Value("ACC-1")}, {"access-token", Value(hvx::Data{1, 2})}, {"expiry", Value(int64_t{42})}});
  EXPECT_EQ(admin.responseAccessoryID(), std::string("ACC-1"));
  EXPECT_EQ(admin.responseAdminAcccessToken(), (hvx::Data{1, 2}));
  EXPECT_EQ(admin.responseExpiry(), 42);
  // Combines two cases: access-token is present but a string instead of data, and accessory-id is
  // missing. Neither clears the earlier value. The alert is there to show that this message does
  // not pass its answer on to the base.
  admin.handleResponseDictionary({{"access-token", Value("not bytes")}, {"alert", Value(ValueDictionary{})}});
  EXPECT_EQ(admin.responseAdminAcccessToken(), (hvx::Data{1, 2})) << "absent or of the wrong kind: left as it was";
  EXPECT_EQ(admin.responseAccessoryID(), std::string("ACC-1"));
  EXPECT_FALSE(admin.responseAlertInfo()) << "the base's reading is not done";

  HVXDomovaCloudRelayUserAccessTokensMessage user;
  // The array is taken over as it is; an element that is a plain number instead of a token
  // dictionary is not rejected.
  user.handleResponseDictionary({{"access-tokens", Value(Value::Array{Value(1)})}});
  EXPECT_EQ(user.responseAccessTokens(), Value::Array{Value(1)});
  // An empty answer keeps the array from the call before.
  user.handleResponseDictionary({});
  EXPECT_EQ(user.responseAccessTokens(), Value::Array{Value(1)});

  HVXDomovaCloudRelayConsentTokensMessage consent;
  // A dictionary where an array is expected counts as absent, so the property stays unset.
  consent.handleResponseDictionary({{"consent-tokens", Value(ValueDictionary{})}});
  EXPECT_FALSE(consent.responseConsentTokens());
  // An empty array is a valid answer and is stored, which keeps "no tokens" distinct from "no
  // answer read".
  consent.handleResponseDictionary({{"consent-tokens", Value(Value::Array{})}});
  EXPECT_EQ(consent.responseConsentTokens(), Value::Array{});

  HVXDomovaCloudRelayServiceUserIDsMessage ids;
  // This message, unlike the admin one, does let the base read the answer, so the alert is picked
  // up even though the answer has no service user ID.
  ids.handleResponseDictionary({{"expiry", Value(int64_t{5})}, {"alert", Value(ValueDictionary{{"title", Value("t")}})}});
  EXPECT_FALSE(ids.responseServiceUserIDs()) << "an expiry without the ID leaves it unset";
  EXPECT_TRUE(ids.responseAlertInfo()) << "the base's reading runs first";
  // The flat answer is turned into an array with one dictionary. Without an expiry in the answer
  // that entry holds the ID alone; the 5 from the call before is not carried over.
  ids.handleResponseDictionary({{"service-user-id", Value("SU:1")}});
  EXPECT_EQ(ids.responseServiceUserIDs(), (Value::Array{Value(ValueDictionary{{"service-user-id", Value("SU:1")}})}));
  // A new answer replaces the array instead of adding to it, so SU:1 is gone. The expiry is stored
  // as an integer with its fraction cut off: 7.9 becomes 7, not 8.
  ids.handleResponseDictionary({{"service-user-id", Value("SU:2")}, {"expiry", Value(7.9)}});
  EXPECT_EQ(ids.responseServiceUserIDs(), (Value::Array{Value(
                                              ValueDictionary{{"service-user-id", Value("SU:2")}, {"expiry", Value(int64_t{7})}})}));
}

TEST_F(RelayTokenMessagesTest, CopiesCarryEveryPropertyApart) {
  HVXDomovaCloudRelayAdminAccessTokenMessage admin;
  admin.setSubService(std::string("sub"));
  admin.setServiceUserID(std::string("SU:1"));
  // The requested and the answered accessory ID are separate properties. They get different values
  // so that a copy which mixed them up would be caught.
  admin.setAccessoryID(std::string("REQUESTED"));
  admin.setPairingToken(hvx::Data{1});
  admin.handleResponseDictionary(
      {{"accessory-id", Value("ANSWERED")}, {"access-token", Value(hvx::Data{2})}, {"expiry", Value(int64_t{3})}});
  // The cast succeeds only if copy() made an object of the derived type; a copy of just the base
  // part would give null.
  auto copy = std::dynamic_pointer_cast<HVXDomovaCloudRelayAdminAccessTokenMessage>(admin.copy());
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->subService(), std::string("sub"));
  EXPECT_EQ(copy->serviceUserID(), std::string("SU:1"));
  EXPECT_EQ(copy->accessoryID(), std::string("REQUESTED"));
  EXPECT_EQ(copy->responseAccessoryID(), std::string("ANSWERED"));
  EXPECT_EQ(copy->pairingToken(), hvx::Data{1});
  EXPECT_EQ(copy->responseAdminAcccessToken(), hvx::Data{2});
  EXPECT_EQ(copy->responseExpiry(), 3);

  // The strings differ from one another, as do the two arrays, so a copy that put one property in
  // another's place would fail.
  HVXDomovaCloudRelayUserAccessTokensMessage user;
  user.setServiceUserID(std::string("SU"));
  user.setUserID(std::string("U"));
  user.setUserHandle(std::string("H"));
  user.setAccessoryRequests(Value::Array{Value(1)});
  // Here the response is set directly instead of through an answer, since only the copying is
  // under test.
  user.setResponseAccessTokens(Value::Array{Value(2)});
  auto userCopy = std::dynamic_pointer_cast<HVXDomovaCloudRelayUserAccessTokensMessage>(user.copy());
  EXPECT_EQ(userCopy->serviceUserID(), std::string("SU"));
  EXPECT_EQ(userCopy->userID(), std::string("U"));
  EXPECT_EQ(userCopy->userHandle(), std::string("H"));
  EXPECT_EQ(userCopy->accessoryRequests(), Value::Array{Value(1)});
  EXPECT_EQ(userCopy->responseAccessTokens(), Value::Array{Value(2)});

  HVXDomovaCloudRelayConsentTokensMessage consent;
  consent.setServiceUserID(std::string("SU"));
  consent.setAccessoryIDs(Value::Array{Value("A")});
  consent.setAdminID(std::string("AD"));
  // The request's expiry is copied as the string it was set to, next to the response tokens set
  // below.
  consent.setExpiry(std::string("E"));
  consent.setResponseConsentTokens(Value::Array{Value(3)});
  auto consentCopy = std::dynamic_pointer_cast<HVXDomovaCloudRelayConsentTokensMessage>(consent.copy());
  EXPECT_EQ(consentCopy->serviceUserID(), std::string("SU"));
  EXPECT_EQ(consentCopy->accessoryIDs(), Value::Array{Value("A")});
  EXPECT_EQ(consentCopy->adminID(), std::string("AD"));
  EXPECT_EQ(consentCopy->expiry(), std::string("E"));
  EXPECT_EQ(consentCopy->responseConsentTokens(), Value::Array{Value(3)});

  HVXDomovaCloudRelayServiceUserIDsMessage ids;
  ids.setUserID(std::string("U"));
  // The setter takes the array as given, without the one-entry dictionary form that reading an
  // answer produces, and the copy must return the same array.
  ids.setResponseServiceUserIDs(Value::Array{Value(4)});
  auto idsCopy = std::dynamic_pointer_cast<HVXDomovaCloudRelayServiceUserIDsMessage>(ids.copy());
  EXPECT_EQ(idsCopy->userID(), std::string("U"));
  EXPECT_EQ(idsCopy->responseServiceUserIDs(), Value::Array{Value(4)});
}

}  // namespace
