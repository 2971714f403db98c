/*
 * Checks what a caller of the encryption controller can observe: the values each completion
 * reports, how often and on which queue it runs, and which lookups and forgotten peers the request
 * leaves behind. Most tests send a request, run the engine and compare the recorded Answer. Where
 * no key for the peer is stored, the request stays open until the test answers the query, and a
 * successful send also needs directoryAnswers to have been called before that. The later tests
 * cover the synchronous forms, the callbacks that the controller places on the peer manager, and
 * the logging of decryption errors.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "tests/HVXAgent/encryption/controller/EncryptionControllerFixture.h"

namespace hvx::controller_test {
namespace {

class EncryptionController : public EncryptionControllerFixture {};

// One key serves the whole exchange: the first send has to look it up, while the decryption and
// the second send find it in the store. That is why the number of queries stays at 1 to the end.
TEST_F(EncryptionController, APayloadForBTakesOneLookupThenOpensWithBsIdentityAndBsAnswerOpensHere) {
  Answer sent;
  encryptInto(sent, bytes("hello B"));
  ASSERT_EQ(peers->queries.size(), 1u);
  EXPECT_EQ(peers->queries[0].uris, std::vector<std::string>{kPeer});
  EXPECT_EQ(peers->queries[0].fromURI, kMe);
  EXPECT_TRUE(peers->queries[0].forSending);
  EXPECT_FALSE(peers->queries[0].forRefresh);
  // The engine has already run, so a count of 0 means that the request is waiting for the lookup
  // and has not been failed or dropped.
  EXPECT_EQ(sent.calls, 0);

  // The query's answer reaches the cache, whose callback stores B's key before the query ends.
  directoryAnswers();
  EXPECT_TRUE(storeHasB());
  ASSERT_TRUE(peers->answerNextQuery(true));
  engine.runReady();
  ASSERT_EQ(sent.calls, 1);
  EXPECT_TRUE(sent.onMain);
  EXPECT_TRUE(sent.success);
  EXPECT_EQ(sent.type, 1);
  EXPECT_EQ(sent.error, 0);
  EXPECT_EQ(sent.token, bytes("token-B"));
  ASSERT_TRUE(sent.result);
  // Opened outside the controller with B's full identity and this device's public half, which
  // proves both the recipient and the signer.
  EXPECT_EQ(open(*sent.result, publicOf(me), peerB), bytes("hello B"));

  Answer received;
  decryptInto(received, seal(bytes("hello A"), peerB, publicOf(me)));
  EXPECT_EQ(received.calls, 1);
  EXPECT_TRUE(received.onMain);
  EXPECT_TRUE(received.success);
  EXPECT_EQ(received.result, bytes("hello A"));
  EXPECT_EQ(received.error, 0);
  EXPECT_EQ(peers->queries.size(), 1u);  // the key was there: no second lookup

  // A cached key makes no lookup for the next send either.
  Answer again = encrypt(bytes("again"));
  EXPECT_TRUE(again.success);
  EXPECT_EQ(peers->queries.size(), 1u);
}

// B's key is stored first, so these payloads fail in the opening itself with 200. Without the key,
// each request would start a lookup, and a failed lookup reports 601 instead.
TEST_F(EncryptionController, TamperedRetargetedAndWrongSenderPayloadsFailWith200) {
  directoryAnswers();
  const FullIdentity stranger = CRNFullIdentityCreateWithProtClass(CRNProtClass::D, nullptr);
  Data tampered = seal(bytes("hello A"), peerB, publicOf(me));
  // One bit of the byte at index 60 is flipped. The length stays the same, so the payload is
  // refused for its content and not for its size.
  tampered[60] ^= 0x80;
  struct Case {
    const char* name;
    Data payload;
  };
  // The second payload is signed by B but sealed for a stranger, so this device cannot open it.
  // The third is sealed for this device but signed by the stranger, so it does not verify against
  // B's key.
  const Case cases[] = {
      {"tampered", tampered},
      {"re-targeted", seal(bytes("hello A"), peerB, publicOf(stranger))},
      {"wrong sender", seal(bytes("hello A"), stranger, publicOf(me))},
  };
  for (const Case& test : cases) {
    Answer answer;
    decryptInto(answer, test.payload);
    EXPECT_EQ(answer.calls, 1) << test.name;
    EXPECT_TRUE(answer.onMain) << test.name;
    EXPECT_FALSE(answer.success) << test.name;
    EXPECT_FALSE(answer.result) << test.name;
    EXPECT_EQ(answer.error, 200) << test.name;
  }
  EXPECT_TRUE(peers->queries.empty());
  EXPECT_TRUE(peers->forgotten.empty());  // the pipeline decides about forgetting
}

// B's key is present and this device's own identity is purged from the keychain, so the failure
// lies in the encryption and gives 250, not the 600 of a failed lookup.
TEST_F(EncryptionController, AnEncryptionFailureForgetsThePeersTokensBeforeTheCompletion) {
  directoryAnswers();
  ASSERT_TRUE(CRNFIPurgeFromKeychain(me, nullptr));
  Answer answer;
  bool tokensGoneAtAnswer = false;
  controller->encryptMessageDataMyURIMyIdentityToURIToTokenServicePriorityCompletionBlock(
      bytes("x"), kMe, Value(bytes("my-certificate")), kPeer, bytes("token-B"), kMessaging, 300,
      [&](const std::optional<Data>& token, int64_t type, bool success, const std::optional<Data>& result,
          int64_t error) {
        // The state is read inside the completion, because a check after the run could not tell
        // whether the tokens went before or after the answer. Both the cached tokens and the
        // stored key must be gone by then.
        tokensGoneAtAnswer = realPeers->peerTokensForURIFromURIServiceFullyRemoveSelf(kPeer, kMe, kMessaging, false)
                                 .empty() &&
                             !storeHasB();
        recordInto(answer)(token, type, success, result, error);
      });
  engine.runReady();
  ASSERT_EQ(answer.calls, 1);
  EXPECT_EQ(answer.error, 250);
  EXPECT_FALSE(answer.success);
  EXPECT_TRUE(tokensGoneAtAnswer);
  EXPECT_EQ(peers->forgotten, std::vector<std::string>{kPeer});
}

// The answers that come without the scheme: each once, on the main queue, and none of them
// forgets a token or starts a lookup unless the table says so.
TEST_F(EncryptionController, TheFailureTable) {
  // Each row is one request with its expected outcome. `type` is the type that the completion
  // reports back, and `forgotten` lists the URIs whose tokens the request may drop, which is empty
  // in all the rows.
  struct Case {
    const char* name;
    std::function<void(Answer&)> request;
    bool answerLookup;  // a lookup starts and fails
    int64_t type;
    int64_t error;
    std::vector<std::string> forgotten;
  };
  // The inner function runs later, from the table loop, so it takes its own copies of the type,
  // token and URI rather than references to the parameters of a call that has ended.
  auto decryptWith = [this](int64_t type, std::optional<Data> token, std::string from) {
    return [this, type, token, from](Answer& answer) {
      controller->decryptMessageDataMyURIMyIdentityFromURITokenServiceTypePriorityCompletionBlock(
          bytes("sealed"), kMe, Value(), from, token, kMessaging, type, 200, recordInto(answer));
    };
  };
  auto encryptTo = [this](std::string to) {
    return [this, to](Answer& answer) {
      controller->encryptMessageDataMyURIMyIdentityToURIToTokenServicePriorityCompletionBlock(
          bytes("x"), kMe, Value(), to, bytes("token-B"), kMessaging, 100, recordInto(answer));
    };
  };
  // The code tells the cases apart: a peer key that cannot be had gives 600 when encrypting and
  // 601 when decrypting, whether the lookup failed or there was no URI to look up. A missing
  // sender token or an unknown type gives 200, and type 0 gives 120, all three without a lookup.
  const std::vector<Case> cases = {
      {"encryption lookup fails", encryptTo(kPeer), true, 1, 600, {}},
      {"encryption without a peer URI", encryptTo(""), false, 1, 600, {}},
      {"decryption lookup fails", decryptWith(1, bytes("token-B"), kPeer), true, 1, 601, {}},
      {"decryption without a peer URI", decryptWith(1, bytes("token-B"), ""), false, 1, 601, {}},
      {"decryption without a sender token", decryptWith(1, std::nullopt, kPeer), false, 1, 200, {}},
      {"decryption of an unknown type", decryptWith(7, bytes("token-B"), kPeer), false, 7, 200, {}},
      {"OTR on the asynchronous path", decryptWith(0, bytes("token-B"), kPeer), false, 0, 120, {}},
  };
  for (const Case& test : cases) {
    // The rows share one peer manager, so the records of the row before are cleared. No row stores
    // a key for B, which is why a complete request of type 1 has to look it up.
    peers->queries.clear();
    peers->forgotten.clear();
    Answer answer;
    test.request(answer);
    engine.runReady();
    EXPECT_EQ(peers->queries.size(), test.answerLookup ? 1u : 0u) << test.name;
    // A decryption's lookup (not an encryption's) is a refresh, and forgets none of the sender's
    // devices first.
    const bool decrypting = std::string_view(test.name).rfind("decryption", 0) == 0;
    // Searching for "decryption" at position 0 only is a prefix test: it holds for "decryption
    // lookup fails" and not for "encryption lookup fails". The answerLookup guard also keeps
    // front() from being called on an empty list.
    if (test.answerLookup) EXPECT_EQ(peers->queries.front().forRefresh, decrypting) << test.name;
    EXPECT_EQ(peers->forgotten, test.forgotten) << test.name;
    if (test.answerLookup) {
      ASSERT_TRUE(peers->answerNextQuery(false)) << test.name;
      engine.runReady();
    }
    EXPECT_EQ(answer.calls, 1) << test.name;
    EXPECT_TRUE(answer.onMain) << test.name;
    EXPECT_FALSE(answer.success) << test.name;
    EXPECT_EQ(answer.type, test.type) << test.name;
    EXPECT_EQ(answer.error, test.error) << test.name;
    // Checked a second time because the first check ran before the lookup failed; the failure must
    // not forget anything either.
    EXPECT_EQ(peers->forgotten, test.forgotten) << test.name;
  }
}

TEST_F(EncryptionController, TypeNoneAnswersAtOnceWithTheBytesAndAnEmptyPayloadIsNotEncrypted) {
  Answer none;
  // Type 2 hands the bytes back unchanged and does so within the call, so the engine is
  // deliberately not run before the checks.
  controller->decryptMessageDataMyURIMyIdentityFromURITokenServiceTypePriorityCompletionBlock(
      bytes("plain"), kMe, Value(), kPeer, bytes("token-B"), kMessaging, 2, 200, recordInto(none));
  EXPECT_EQ(none.calls, 1);  // before the call returned
  EXPECT_EQ(none.result, bytes("plain"));
  EXPECT_TRUE(none.success);

  directoryAnswers();
  // An empty payload is told apart by its type: the completion reports 2 instead of 1, with
  // success false but error 0. It is not treated as an encryption failure, so the peer's tokens
  // are kept.
  Answer empty = encrypt(Data{});
  EXPECT_EQ(empty.calls, 1);
  EXPECT_EQ(empty.type, 2);
  EXPECT_FALSE(empty.success);
  EXPECT_EQ(empty.error, 0);
  EXPECT_TRUE(peers->forgotten.empty());
}

// Requests for the same peer are not merged: each one waits for its own query, so both queries
// have to be answered. The single stored key then serves both, and each result must hold its own
// request's text.
TEST_F(EncryptionController, TwoRequestsForOnePeerWithoutAKeyStartTwoLookups) {
  Answer first;
  Answer second;
  encryptInto(first, bytes("one"));
  encryptInto(second, bytes("two"), 300);
  EXPECT_EQ(peers->queries.size(), 2u);
  directoryAnswers();
  ASSERT_TRUE(peers->answerNextQuery(true));
  ASSERT_TRUE(peers->answerNextQuery(true));
  engine.runReady();
  EXPECT_EQ(first.calls, 1);
  EXPECT_EQ(second.calls, 1);
  EXPECT_EQ(open(*first.result, publicOf(me), peerB), bytes("one"));
  EXPECT_EQ(open(*second.result, publicOf(me), peerB), bytes("two"));
}

TEST_F(EncryptionController, APendingRequestIsAnsweredOnceWhenTheControllerGoes) {
  Answer answer;
  encryptInto(answer, bytes("x"));
  ASSERT_EQ(peers->queries.size(), 1u);
  // The fixture and the instance registry each hold a reference, so both are given up while the
  // query is still open. The lookup then ends with success, yet the caller must hear exactly one
  // failure rather than nothing.
  controller.reset();
  Instances::installForTesting<::HVXEncryptionController>(nullptr);
  ASSERT_TRUE(peers->answerNextQuery(true));
  engine.runReady();
  EXPECT_EQ(answer.calls, 1);
  EXPECT_TRUE(answer.onMain);
  EXPECT_FALSE(answer.success);
}

TEST_F(EncryptionController, TheSynchronousForms) {
  // The user's own device B: its key comes from the personal keys, by unique ID.
  store->storePersonalPublicKeyForTokenUniqueID(publicOf(peerB)->publicData(), bytes("token-B"),
                                                std::string("device-B"));
  // `type` is passed in as the wanted type and comes back as the type that was used, so it has to
  // be set again before a call that depends on it. `error` starts at -1 so that a reported 0 can
  // be seen to have been written.
  int64_t type = 1;
  int64_t error = -1;
  std::optional<Data> sealed = controller->encryptMessageDataToTokenTypeDeviceIDPriorityError(
      bytes("sync"), std::nullopt, &type, std::string("device-B"), 300, &error);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(type, 1);
  EXPECT_EQ(open(*sealed, publicOf(me), peerB), bytes("sync"));

  EXPECT_EQ(controller->decryptMessageDataFromTokenTypeDeviceIDPriorityError(
                seal(bytes("back"), peerB, publicOf(me)), std::nullopt, 1, std::string("device-B"), 300, &error),
            bytes("back"));
  EXPECT_EQ(error, 0);

  // With neither a token nor a device ID there is no peer to find a key for, and both directions
  // answer 250.
  EXPECT_FALSE(controller->encryptMessageDataToTokenOtrTokenDeviceIDTypePriorityError(
      bytes("x"), std::nullopt, std::nullopt, std::nullopt, &type, 300, &error));
  EXPECT_EQ(error, 250);
  EXPECT_FALSE(controller->decryptMessageDataFromTokenOtrTokenDeviceIDTypePriorityError(
      bytes("x"), std::nullopt, std::nullopt, std::nullopt, 1, 300, &error));
  EXPECT_EQ(error, 250);

  // Type 2 returns the bytes as they are, even though no token or device is given; the same lack
  // of a peer is an error for type 1.
  type = 2;
  EXPECT_EQ(controller->encryptMessageDataToTokenTypeDeviceIDPriorityError(bytes("plain"), std::nullopt, &type,
                                                                           std::nullopt, 300, &error),
            bytes("plain"));
  EXPECT_EQ(error, 0);
  type = 1;
  EXPECT_FALSE(controller->encryptMessageDataToTokenTypeDeviceIDPriorityError(Data{}, std::nullopt, &type,
                                                                              std::string("device-B"), 300, &error));
  // The empty payload gives no result and changes the caller's type from 1 to 2, as the
  // asynchronous form reports it.
  EXPECT_EQ(type, 2);
  // The failures above leave no trace at the peer manager: none of these synchronous calls started
  // a lookup or forgot a peer.
  EXPECT_TRUE(peers->queries.empty());
  EXPECT_TRUE(peers->forgotten.empty());
}

TEST_F(EncryptionController, ThePeerCallbacksKeepTheKeyStoreInStep) {
  // A device without a key in its client data stores nothing.
  peers_test::DeviceRecord keyless;
  keyless.pushToken = Value(bytes("token-B"));
  // The client data is present but holds no public key, so the update callback runs without
  // anything to store.
  keyless.clientData = Value(ValueDictionary{{"show-peer-errors", Value(true)}});
  ASSERT_TRUE(realPeers->_setIdentityInfoForURIFromURIService(peers_test::answerFor(kPeer, {keyless}), kPeer, kMe,
                                                              kOtherService));
  EXPECT_FALSE(storeHasB(kOtherService));

  // Forgetting a device removes its key on the messaging service only.
  directoryAnswers(kMessaging);
  directoryAnswers(kOtherService);
  ASSERT_TRUE(storeHasB(kMessaging));
  ASSERT_TRUE(storeHasB(kOtherService));
  // The same token is stored under both services, and forgetting it on the other service leaves
  // that service's key in place. The next call does the same on the messaging service, where the
  // key does go.
  realPeers->forgetPeerTokensForURIFromURIService(kPeer, kMe, kOtherService);
  EXPECT_TRUE(storeHasB(kOtherService));
  realPeers->forgetPeerTokensForURIFromURIService(kPeer, kMe, kMessaging);
  EXPECT_FALSE(storeHasB(kMessaging));

  // Gone with the controller.
  controller.reset();
  Instances::installForTesting<::HVXEncryptionController>(nullptr);
  // The real peer manager outlives the controller here, so the controller has to take its
  // callbacks back when it goes; a count above 0 would mean that one was left behind.
  EXPECT_EQ(realPeers->clientDataUpdateBlockCountForTesting(), 0u);
  EXPECT_EQ(realPeers->purgeClientDataBlockCountForTesting(), 0u);
}

TEST_F(EncryptionController, TheErrorNotesRunOnTheDefaultQueue) {
  directoryAnswers();
  // The engine is not run between this call and the checks, so the log lines must be there by the
  // time it returns. The last check makes sure that the work was not reported as running on the
  // wrong thread.
  controller->noteRemoteDecryptionErrorForTokenForURIFromURIForServiceMessageDataType(bytes("token-B"), kPeer, kMe,
                                                                                      kMessaging, bytes("m"), 1);
  EXPECT_TRUE(keys.logged("*******************  Decryption Error ****************************"));
  EXPECT_TRUE(keys.logged(" => Is remote: YES"));
  EXPECT_FALSE(keys.logged("Access to encryption on the wrong thread"));
}

}  // namespace
}  // namespace hvx::controller_test
