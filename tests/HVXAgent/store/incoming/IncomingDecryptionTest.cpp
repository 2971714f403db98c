// Decryption of messages from the server through the real encryption controller: the one retry
// after 2.0 s, the single error reply after a second failure, the dependent check for the own
// user's devices, and the paths that need no account.
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/strings/HexData.h"
#include "tests/HVXAgent/store/incoming/IncomingFixture.h"

namespace hvx::incoming_test {
namespace {

using Decryption = IncomingFixture;

TEST_F(Decryption, FirstFailureThenSuccessOnTheRetrySendsNoReply) {
  Outcome outcome;
  decrypt(outcome, pushFromPeer(controller_test::seal(bytes("hello A"), peerB, publicOf(me))));
  // B's key is not known yet: the controller looks it up, and the lookup fails.
  ASSERT_EQ(peers->queries.size(), 1u);
  ASSERT_TRUE(peers->answerNextQuery(false));
  engine.runReady();
  EXPECT_EQ(outcome.calls, 0);
  // The sender's cached tokens are forgotten for the retry.
  ASSERT_FALSE(peers->forgotten.empty());
  EXPECT_EQ(peers->forgotten.back(), kPeer);
  const size_t forgotten = peers->forgotten.size();

  directoryAnswers();
  engine.advance(1.9);
  EXPECT_EQ(decryption->decryptions, 1);
  engine.advance(0.1);
  EXPECT_EQ(decryption->decryptions, 2);
  answerLookups();
  ASSERT_EQ(outcome.calls, 1);
  EXPECT_EQ(outcome.plaintext(), bytes("hello A"));
  EXPECT_TRUE(daemon->errorMessages().empty());
  EXPECT_EQ(peers->forgotten.size(), forgotten);
}

TEST_F(Decryption, TwoFailuresSendOneReplyToTheTokenDestinationThenComplete) {
  directoryAnswers();
  const FullIdentity stranger = CRNFullIdentityCreateWithProtClass(CRNProtClass::D, nullptr);
  Outcome outcome;
  decrypt(outcome, pushFromPeer(controller_test::seal(bytes("hello A"), stranger, publicOf(me))));
  EXPECT_TRUE(daemon->errorMessages().empty());
  engine.advance(2.0);
  EXPECT_EQ(decryption->decryptions, 2);
  answerLookups();

  std::vector<hvx::testing::RecordingDaemon::ErrorMessage> replies = daemon->errorMessages();
  ASSERT_EQ(replies.size(), 1u);
  const auto& reply = replies.front();
  EXPECT_EQ(reply.command, 120);
  EXPECT_EQ(reply.priority, 300);
  EXPECT_EQ(reply.destinations,
            std::vector<std::string>{"token:" + hexStringFromData(bytes("token-B")) + "/" + std::string(kPeer)});
  EXPECT_EQ(reply.fromID, std::string(kMe));
  EXPECT_EQ(reply.accountUniqueID, "A1");
  EXPECT_TRUE(reply.useDictAsTopLevel);
  EXPECT_TRUE(reply.wantsResponse);
  EXPECT_EQ(reply.timeout, -1.0);
  ASSERT_TRUE(reply.message);
  EXPECT_EQ(reply.message->find(HVXFailureReasonKey)->int64Value(), 200);
  EXPECT_EQ(*reply.message->find(HVXFailedMessageIDKey)->stringValue(), kMessageID);
  EXPECT_EQ(*reply.message->find(HVXFailedUUIDKey)->dataValue(), *HVXGetUUIDData(kMessageID));

  // The caller hears once the reply's send has reported; without plaintext.
  EXPECT_EQ(outcome.calls, 0);
  finishReply(0, 1);
  ASSERT_EQ(outcome.calls, 1);
  EXPECT_FALSE(outcome.hasPlaintext());
  EXPECT_EQ(*outcome.result->find("HVXIncomingMessageOriginalEncryptionType")->stringValue(), "pair");
  EXPECT_EQ(std::count(peers->forgotten.begin(), peers->forgotten.end(), std::string(kPeer)), 2);
  EXPECT_TRUE(account->calls.empty());  // not the user's own device
}

TEST_F(Decryption, OwnDeviceInAnotherCaseStartsTheDependentCheckWithoutWaitingWhenNoRetry) {
  const FullIdentity stranger = CRNFullIdentityCreateWithProtClass(CRNProtClass::D, nullptr);
  Outcome outcome;
  decrypt(outcome, pushFromPeer(controller_test::seal(bytes("x"), stranger, publicOf(me))), "MAILTO:Me@Example.com",
          false);
  // The controller looks the own handle's sending device up; it is not found.
  while (peers->answerNextQuery(false)) engine.runReady();
  engine.runReady();
  EXPECT_EQ(decryption->decryptions, 1);
  ASSERT_EQ(daemon->errorMessages().size(), 1u);  // at once: no retry asked
  EXPECT_EQ(account->calls, std::vector<std::string>{"_issueDependantCheck"});
  finishReply(0);
  EXPECT_EQ(outcome.calls, 1);
}

TEST_F(Decryption, PathsThatCompleteWithoutTheAccountsDecryption) {
  struct Case {
    const char* name;
    ValueDictionary message;
    std::string topic;
    bool completesWithNil;
    std::optional<Data> plaintext;
  };
  ValueDictionary plain{{"P", Value(bytes("clear"))}, {"tP", Value("mailto:nobody@example.com")}};
  ValueDictionary named = plain;
  named.set("E", Value("none"));
  ValueDictionary base64{{"P", Value("Y2xlYXI=")}};  // "clear"
  ValueDictionary stranger = pushFromPeer(bytes("sealed"));
  stranger.set("tP", Value("mailto:stranger@example.com"));
  const Case cases[] = {
      {"no E: type 2, no account needed", plain, "no.such.topic", false, bytes("clear")},
      {"E none", named, kTopic, false, bytes("clear")},
      {"base64 payload", base64, kTopic, false, bytes("clear")},
      {"no payload", ValueDictionary{{"E", Value("pair")}}, kTopic, false, std::nullopt},
      {"no service for the topic", pushFromPeer(bytes("sealed")), "no.such.topic", true, std::nullopt},
      {"no account with the alias", stranger, kTopic, true, std::nullopt},
  };
  for (const Case& test : cases) {
    Outcome outcome;
    decryptor->_optionallyDecryptMessageEncryptedDataForTopicFromIDAllowRetryCompletionBlock(
        test.message, std::nullopt, test.topic, std::string(kPeer), true, recordInto(outcome));
    engine.runReady();
    EXPECT_EQ(outcome.calls, 1) << test.name;
    EXPECT_EQ(!outcome.result, test.completesWithNil) << test.name;
    EXPECT_EQ(outcome.plaintext(), test.plaintext) << test.name;
  }
  EXPECT_EQ(decryption->decryptions, 0);
  EXPECT_TRUE(daemon->errorMessages().empty());
}

TEST_F(Decryption, NoSenderTokenMeansNoReplyAndAnImmediateCompletion) {
  const FullIdentity stranger = CRNFullIdentityCreateWithProtClass(CRNProtClass::D, nullptr);
  ValueDictionary message = pushFromPeer(controller_test::seal(bytes("x"), stranger, publicOf(me)));
  message.erase("t");
  Outcome outcome;
  decrypt(outcome, message, kPeer, false);
  EXPECT_TRUE(daemon->errorMessages().empty());
  ASSERT_EQ(outcome.calls, 1);
  EXPECT_FALSE(outcome.hasPlaintext());
}

TEST_F(Decryption, EncryptedDataArgumentIsUsedForTheRetryToo) {
  directoryAnswers();
  Outcome outcome;
  ValueDictionary message = pushFromPeer(bytes("not this"));
  decryptor->_optionallyDecryptMessageEncryptedDataForTopicFromIDAllowRetryCompletionBlock(
      message, controller_test::seal(bytes("given"), peerB, publicOf(me)), std::string(kTopic), std::string(kPeer),
      true, recordInto(outcome));
  engine.runReady();
  ASSERT_EQ(outcome.calls, 1);
  EXPECT_EQ(outcome.plaintext(), bytes("given"));
}

TEST_F(Decryption, MissingMessageOrCompletionDoesNothing) {
  Outcome outcome;
  decryptor->_optionallyDecryptMessageEncryptedDataForTopicFromIDAllowRetryCompletionBlock(
      std::nullopt, std::nullopt, std::string(kTopic), std::string(kPeer), true, recordInto(outcome));
  decryptor->_optionallyDecryptMessageEncryptedDataForTopicFromIDAllowRetryCompletionBlock(
      pushFromPeer(bytes("x")), std::nullopt, std::string(kTopic), std::string(kPeer), true, nullptr);
  engine.runReady();
  EXPECT_EQ(outcome.calls, 0);
  EXPECT_EQ(decryption->decryptions, 0);
}

}  // namespace
}  // namespace hvx::incoming_test
