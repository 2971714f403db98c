// Decryption of messages from the server through the real encryption controller: the one retry
// after 2.0 s, the single error reply after a second failure, the dependent check for the own
// user's devices, and the paths that need no account.
#include <gtest/gtest.h>

#include <algorithm>

#include "HVXAgent/encryption/peers/UnlistedSenderTokens.h"
#include "HVXAgent/store/incoming/IncomingSenderBounds.h"
#include "platform/log/ScopedLogSink.h"
#include "platform/log/fake/RecordingLogSink.h"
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
  // No key was held for B's token, so no stale key can have failed: none of B's devices is
  // forgotten, and the retry looks B up again.
  EXPECT_TRUE(peers->forgotten.empty());

  directoryAnswers();
  engine.advance(1.9);
  EXPECT_EQ(decryption->decryptions, 1);
  engine.advance(0.1);
  EXPECT_EQ(decryption->decryptions, 2);
  answerLookups();
  ASSERT_EQ(outcome.calls, 1);
  EXPECT_EQ(outcome.plaintext(), bytes("hello A"));
  EXPECT_TRUE(daemon->errorMessages().empty());
  EXPECT_TRUE(peers->forgotten.empty());
}

// The payload is sealed by a freshly created identity instead of peerB, so a working directory
// does not help and both attempts fail. The test then follows the one reply from its content to
// its completion.
TEST_F(Decryption, TwoFailuresSendOneReplyToTheTokenDestinationThenComplete) {
  directoryAnswers();
  const FullIdentity stranger = CRNFullIdentityCreateWithProtClass(CRNProtClass::D, nullptr);
  Outcome outcome;
  decrypt(outcome, pushFromPeer(controller_test::seal(bytes("hello A"), stranger, publicOf(me))));
  // After the first failure a retry is pending, so a reply now would be too early.
  EXPECT_TRUE(daemon->errorMessages().empty());
  engine.advance(2.0);
  EXPECT_EQ(decryption->decryptions, 2);
  answerLookups();

  // The recorded messages are copied out, which keeps the reference to the first one valid for the
  // checks below.
  std::vector<hvx::testing::RecordingDaemon::ErrorMessage> replies = daemon->errorMessages();
  ASSERT_EQ(replies.size(), 1u);
  const auto& reply = replies.front();
  EXPECT_EQ(reply.command, 120);
  EXPECT_EQ(reply.priority, 300);
  // The destination joins the sender's token in hex and its URI with a slash. There is exactly one
  // entry, so only the device that sent the message is answered, not the peer's other devices.
  EXPECT_EQ(reply.destinations,
            std::vector<std::string>{"token:" + hexStringFromData(bytes("token-B")) + "/" + std::string(kPeer)});
  EXPECT_EQ(reply.fromID, std::string(kMe));
  EXPECT_EQ(reply.accountUniqueID, "A1");
  EXPECT_TRUE(reply.useDictAsTopLevel);
  EXPECT_TRUE(reply.wantsResponse);
  EXPECT_EQ(reply.timeout, -1.0);
  ASSERT_TRUE(reply.message);
  // The reason 200 is the same number that the log line of the failed send shows further down.
  EXPECT_EQ(reply.message->find(HVXFailureReasonKey)->int64Value(), 200);
  // The push carries its id only as UUID bytes. The reply returns it in both forms, as text and as
  // those bytes, and each must match the message exactly.
  EXPECT_EQ(*reply.message->find(HVXFailedMessageIDKey)->stringValue(), kMessageID);
  EXPECT_EQ(*reply.message->find(HVXFailedUUIDKey)->dataValue(), *HVXGetUUIDData(kMessageID));

  // The caller hears once the reply's send has reported; without plaintext.
  EXPECT_EQ(outcome.calls, 0);
  // The sink is put in place just before the reply ends, so the line it catches comes from the
  // reply's completion and not from the decryption attempts.
  auto log = std::make_shared<RecordingLogSink>();
  const ScopedLogSink scope(log);
  // Code 1 reports the reply's own send as failed. That only changes what is logged: the caller is
  // still completed once.
  finishReply(0, 1);
  EXPECT_TRUE(log->containsText("** Failed sending decryption error: 200, "));
  ASSERT_EQ(outcome.calls, 1);
  EXPECT_FALSE(outcome.hasPlaintext());
  // The result is present although nothing was decrypted, and it keeps the push's "E" value.
  EXPECT_EQ(*outcome.result->find("HVXIncomingMessageOriginalEncryptionType")->stringValue(), "pair");
  // One entry for each of the two failed attempts.
  EXPECT_EQ(std::count(peers->forgotten.begin(), peers->forgotten.end(), std::string(kPeer)), 2);
  EXPECT_TRUE(account->calls.empty());  // not the user's own device
}

TEST_F(Decryption, OwnDeviceInAnotherCaseStartsTheDependentCheckWithoutWaitingWhenNoRetry) {
  const FullIdentity stranger = CRNFullIdentityCreateWithProtClass(CRNProtClass::D, nullptr);
  // The sending device is one of the user's own that a lookup listed: its key is held.
  store->storePublicKeyForTokenForURIFromURIForService(publicOf(peerB)->publicData(), bytes("token-B"),
                                                       std::string("MAILTO:Me@Example.com"), std::string(kMe),
                                                       kMessaging);
  Outcome outcome;
  decrypt(outcome, pushFromPeer(controller_test::seal(bytes("x"), stranger, publicOf(me))), "MAILTO:Me@Example.com",
          false);
  while (peers->answerNextQuery(false)) engine.runReady();
  engine.runReady();
  EXPECT_EQ(decryption->decryptions, 1);
  ASSERT_EQ(daemon->errorMessages().size(), 1u);  // at once: no retry asked
  EXPECT_EQ(account->calls, std::vector<std::string>{"_issueDependantCheck"});
  auto log = std::make_shared<RecordingLogSink>();
  const ScopedLogSink scope(log);
  finishReply(0);
  EXPECT_TRUE(log->containsText("Finished sending decryption error: "));
  EXPECT_TRUE(log->containsText("  to token: "));
  EXPECT_EQ(outcome.calls, 1);
}

// A push naming B as its sender with a token no lookup of B lists (any process can push one):
// B's devices keep their keys, the retry looks nothing up again, and the token gets no reply.
TEST_F(Decryption, ATokenNoLookupListsCostsTheSendersDevicesNothing) {
  directoryAnswers();
  ASSERT_TRUE(storeHasB());
  const FullIdentity stranger = CRNFullIdentityCreateWithProtClass(CRNProtClass::D, nullptr);
  ValueDictionary push = pushFromPeer(controller_test::seal(bytes("hello A"), stranger, publicOf(me)));
  push.set("t", Value(bytes("token-S")));
  Outcome outcome;
  decrypt(outcome, push);
  // No key for its token: one lookup of B, which lists token-B alone.
  ASSERT_EQ(peers->queries.size(), 1u);
  EXPECT_TRUE(peers->queries.front().forRefresh) << "a device the cache lacks is asked for";
  answerLookups();
  engine.advance(2.0);
  engine.runReady();
  EXPECT_EQ(decryption->decryptions, 2);
  EXPECT_EQ(peers->queries.size(), 1u) << "the retry looks B up no more";
  ASSERT_EQ(outcome.calls, 1);
  EXPECT_FALSE(outcome.hasPlaintext());
  EXPECT_TRUE(daemon->errorMessages().empty());
  EXPECT_TRUE(peers->forgotten.empty());
  EXPECT_TRUE(storeHasB());

  // A minute on, a message from it looks B up once more.
  engine.advance(hvx::encryption::UnlistedSenderTokens::kHoldOffSeconds);
  Outcome later;
  decrypt(later, push, kPeer, false);
  EXPECT_EQ(peers->queries.size(), 2u);
  answerLookups();
  EXPECT_EQ(later.calls, 1);
}

// Messages from one known device that all fail: at most four wait for a retry at once (the rest
// fail for good at once), and at most three error replies go to it within a minute.
TEST_F(Decryption, RetriesAndRepliesAreBoundedPerSenderToken) {
  using Bounds = hvx::store::IncomingSenderBounds;
  directoryAnswers();
  const FullIdentity stranger = CRNFullIdentityCreateWithProtClass(CRNProtClass::D, nullptr);
  constexpr size_t kMessages = 6;
  std::vector<Outcome> outcomes(kMessages);
  for (Outcome& outcome : outcomes) {
    directoryAnswers();  // each failure forgets B; its key is back for the next
    decrypt(outcome, pushFromPeer(controller_test::seal(bytes("x"), stranger, publicOf(me))));
    while (peers->answerNextQuery(true)) engine.runReady();
  }
  EXPECT_EQ(decryptor->senderBounds().waitingRetries(), Bounds::kMaxWaitingRetriesPerToken);
  const size_t failedAtOnce = kMessages - Bounds::kMaxWaitingRetriesPerToken;
  EXPECT_EQ(daemon->errorMessages().size(), failedAtOnce);

  directoryAnswers();
  engine.advance(2.0);
  answerLookups();
  EXPECT_EQ(decryptor->senderBounds().waitingRetries(), 0u);
  EXPECT_EQ(daemon->errorMessages().size(), Bounds::kMaxErrorRepliesPerToken);
  for (Outcome& outcome : outcomes) {
    if (outcome.calls == 0) continue;
    EXPECT_FALSE(outcome.hasPlaintext());
  }
  const int withoutReply = static_cast<int>(std::count_if(outcomes.begin(), outcomes.end(), [](const Outcome& o) {
    return o.calls == 1;
  }));
  EXPECT_EQ(withoutReply, static_cast<int>(kMessages - Bounds::kMaxErrorRepliesPerToken))
      << "those without a reply complete at once";

  // After the window another reply may go.
  engine.advance(Bounds::kErrorReplyWindowSeconds);
  directoryAnswers();
  Outcome next;
  decrypt(next, pushFromPeer(controller_test::seal(bytes("x"), stranger, publicOf(me))), kPeer, false);
  while (peers->answerNextQuery(true)) engine.runReady();
  EXPECT_EQ(daemon->errorMessages().size(), Bounds::kMaxErrorRepliesPerToken + 1);
  for (size_t i = 0; i < daemon->errorMessages().size(); ++i) finishReply(i);
  EXPECT_EQ(next.calls, 1);
  for (const Outcome& outcome : outcomes) EXPECT_EQ(outcome.calls, 1);
}

// Each case ends before any decryption, but in one of two ways. A message without a payload comes
// back as a dictionary with no plaintext, while an unknown topic or recipient gives no result at
// all.
TEST_F(Decryption, PathsThatCompleteWithoutTheAccountsDecryption) {
  struct Case {
    const char* name;
    ValueDictionary message;
    std::string topic;
    // True when the completion gets an empty optional; false when it gets a dictionary, even one
    // that holds no plaintext.
    bool completesWithNil;
    std::optional<Data> plaintext;
  };
  ValueDictionary stranger = pushFromPeer(bytes("sealed"));
  stranger.set("tP", Value("mailto:stranger@example.com"));
  const Case cases[] = {
      {"no payload", ValueDictionary{{"E", Value("pair")}}, kTopic, false, std::nullopt},
      {"no payload, no E", ValueDictionary{{"c", Value(int64_t{120})}}, kTopic, false, std::nullopt},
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
  // The counter runs across all four cases, so one check after the loop covers each of them.
  EXPECT_EQ(decryption->decryptions, 0);
  EXPECT_TRUE(daemon->errorMessages().empty());
}

// Nothing vouches for the sender of a message in the clear: never on the messaging service, whose
// messages are sealed; elsewhere only from a token the peer lookup lists for the claimed sender.
TEST_F(Decryption, APlaintextMessageGoesOnOnlyFromAListedSenderOfAServiceThatTakesPlaintext) {
  constexpr const char* kPlainTopic = "com.vexlo.private.ferrix.plain";
  constexpr const char* kPlainService = "com.vexlo.private.ferrix.plain";
  // Only the catalogue gains this service. The account stays on the first one, so the passing
  // cases below also show that a message in the clear needs no account on its service.
  catalogue->services.push_back(hvx::core::HVXDService::initWithServiceDictionary(
      ValueDictionary{{std::string(HVXServicePropertyIdentifier), Value(kPlainService)},
                      {std::string(HVXServicePropertyPushTopic), Value(kPlainTopic)}}));
  directoryAnswers(kPlainService);  // kPeer's device "token-B" on the plain service
  // Builds a push with the payload under the given key. An absent encryption or a null token
  // leaves "E" or "t" out entirely, so the cases can tell a missing key from one with a value.
  auto plain = [](const char* payloadKey, std::optional<std::string> encryption, const char* token) {
    ValueDictionary message{{payloadKey, Value(bytes("clear"))}, {"tP", Value(kMe)}};
    if (encryption) message.set("E", Value(*encryption));
    if (token) message.set("t", Value(bytes(token)));
    return message;
  };
  struct Case {
    const char* name;
    ValueDictionary message;
    std::string topic;
    std::string fromURI;
    bool passes;
  };
  // The payload is text here instead of data, and the caller must still receive the bytes of
  // "clear".
  ValueDictionary base64{{"P", Value("Y2xlYXI=")}, {"tP", Value(kMe)}, {"t", Value(bytes("token-B"))}};
  // The messaging cases vary the payload key and "E" while the sender stays listed, so only the
  // service can be the reason for the refusal. The plain-service refusals each change just the
  // token or the claimed sender.
  const Case cases[] = {
      {"messaging, no E, listed sender", plain("P", std::nullopt, "token-B"), kTopic, kPeer, false},
      {"messaging, E none", plain("P", "none", "token-B"), kTopic, kPeer, false},
      {"messaging, payload in pL", plain("pL", std::nullopt, "token-B"), kTopic, kPeer, false},
      {"messaging, bulked payload", plain("bP", std::nullopt, "token-B"), kTopic, kPeer, false},
      {"plain service, listed sender", plain("P", std::nullopt, "token-B"), kPlainTopic, kPeer, true},
      {"plain service, E none, listed sender", plain("P", "none", "token-B"), kPlainTopic, kPeer, true},
      {"plain service, base64 payload", base64, kPlainTopic, kPeer, true},
      {"plain service, another token", plain("P", std::nullopt, "token-X"), kPlainTopic, kPeer, false},
      {"plain service, no token", plain("P", std::nullopt, nullptr), kPlainTopic, kPeer, false},
      {"plain service, another claimed sender", plain("P", std::nullopt, "token-B"), kPlainTopic,
       "mailto:someone-else@example.com", false},
      {"no service for the topic", plain("P", std::nullopt, "token-B"), "no.such.topic", kPeer, false},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    Outcome outcome;
    decryptor->_optionallyDecryptMessageEncryptedDataForTopicFromIDAllowRetryCompletionBlock(
        test.message, std::nullopt, test.topic, test.fromURI, true, recordInto(outcome));
    engine.runReady();
    EXPECT_EQ(outcome.calls, 1);
    // A refused message gives an empty result, not a dictionary without plaintext, so the caller
    // cannot mistake it for a message to pass on.
    EXPECT_EQ(outcome.result.has_value(), test.passes);
    if (test.passes) {
      EXPECT_EQ(outcome.plaintext(), bytes("clear"));
    }
  }
  EXPECT_EQ(decryption->decryptions, 0);
  EXPECT_TRUE(daemon->errorMessages().empty()) << "nobody is answered for a message in the clear";
}

// The token in "t" is what a reply is addressed to. With it erased there is no send to wait for,
// so the completion arrives within decrypt itself, without finishReply.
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
  // The message's own payload is not sealed, so the plaintext "given" can only come from the
  // separate data argument, which takes precedence over "P".
  ValueDictionary message = pushFromPeer(bytes("not this"));
  decryptor->_optionallyDecryptMessageEncryptedDataForTopicFromIDAllowRetryCompletionBlock(
      message, controller_test::seal(bytes("given"), peerB, publicOf(me)), std::string(kTopic), std::string(kPeer),
      true, recordInto(outcome));
  engine.runReady();
  ASSERT_EQ(outcome.calls, 1);
  EXPECT_EQ(outcome.plaintext(), bytes("given"));
}

// With no message the completion is not called either, so a caller must not wait for it. With no
// completion the message is not even decrypted.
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
