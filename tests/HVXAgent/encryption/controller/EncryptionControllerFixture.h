/*
 * Builds a working encryption controller for each test and gives the tests short ways to send
 * requests through it and to play the directory. A request goes through encrypt, encryptInto or
 * decryptInto, and its completion is written into an Answer by recordInto while the test engine
 * runs the queues. When the controller needs a key it does not have, the lookup stops at the
 * recording peer manager; the test then stores the answer with directoryAnswers and ends the query
 * itself. The free functions seal and open messages outside the controller, so its output can be
 * checked independently of it.
 */
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/encryption/controller/HVXEncryptionController.h"
#include "HVXAgent/encryption/keys/HVXPublicKeyStorage.h"
#include "HVXAgent/encryption/peers/HVXPeerIDManager.h"
#include "HVXAgent/encryption/schemes/HVXEncryptionHelpers.h"
#include "platform/crypto/Cryptone.h"
#include "tests/support/delivery/RecordingMessageDelivery.h"
#include "platform/hashpersistence/HVXMessageHashStore.h"
#include "platform/instances/Instances.h"
#include "platform/log/Logger.h"
#include "platform/push/HVXPushHandler.h"
#include "platform/runtime/Queue.h"
#include "platform/runtime/TestEngine.h"
#include "tests/HVXAgent/encryption/fakes/QueryRecordingPeerIDManager.h"
#include "tests/HVXAgent/encryption/peers/PeerCacheFixture.h"
#include "tests/HVXAgent/registration/keys/KeyManagerTestSupport.h"

namespace hvx::controller_test {

using Controller = hvx::encryption::HVXEncryptionController;
using FullIdentity = std::shared_ptr<CRNFullIdentity>;
using peers_test::bytes;

inline constexpr const char* kMe = "mailto:me@example.com";
inline constexpr const char* kPeer = "mailto:peer@example.com";
inline constexpr const char* kMessaging = "com.vexlo.torvik";
inline constexpr const char* kOtherService = "com.vexlo.qvt";

inline std::shared_ptr<CRNPublicIdentity> publicOf(const FullIdentity& identity) {
  return CRNPublicIdentityCopyFromPrivate(identity, nullptr);
}
// A failure is recorded as a test failure but does not stop the test; the caller then goes on with
// whatever is in `out`.
inline Data seal(const Data& message, const FullIdentity& sender, const std::shared_ptr<CRNPublicIdentity>& recipient) {
  std::vector<uint8_t> out;
  EXPECT_TRUE(CRNSignAndProtectMessage(message, sender, recipient, out, nullptr));
  return out;
}
// Opening needs the sender's public half and the recipient's full identity, so a result shows both
// who signed the message and for whom it was sealed. A message that does not verify gives nullopt,
// with no test failure recorded here.
inline std::optional<Data> open(const Data& sealed, const std::shared_ptr<CRNPublicIdentity>& sender,
                                const FullIdentity& recipient) {
  std::vector<uint8_t> out;
  if (!CRNVerifyAndExposeMessage(sealed, sender, recipient, out, nullptr)) return std::nullopt;
  return out;
}

// What one completion saw: how often it ran, where, and its values.
struct Answer {
  // The defaults of -1 for type and error differ from the 0 that a completion can report, so a
  // field that was not written cannot pass for a real answer.
  int calls = 0;
  bool onMain = false;
  std::optional<Data> token;
  int64_t type = -1;
  bool success = false;
  std::optional<Data> result;
  int64_t error = -1;
};

// The controller over the real key manager in a temporary root, the real public-key store and
// message-hash store, and a real peer-ID manager behind a seam that records the lookups it is
// asked to start. Peer B is a message-protection identity of its own, known to the directory
// under the token "token-B".
class EncryptionControllerFixture : public ::testing::Test {
 protected:
  // The order matters: the peer manager, hash store, key store and helpers are installed before
  // the controller is created, and the device's identity is registered last. `me` is copied after
  // didRegisterIdentity, so it is the identity that the tests' peers must seal for.
  void SetUp() override {
    Logger::shared().setStandardErrorLoggingEnabled(false);
    HVXPushHandler::sharedInstanceWithPortName("com.vexlo.halvixd.vps")->setPushToken(bytes("push-self"));
    engine.runReady();
    realPeers = encryption::HVXPeerIDManager::initWithMessageDeliveryDualMessageDelivery(
        std::make_shared<delivery::RecordingMessageDelivery>(), nullptr);
    // The recording manager wraps the real one and is the instance that gets installed. Tests read
    // the recorded queries from `peers` and change the cache through `realPeers`.
    peers = std::make_shared<test::QueryRecordingPeerIDManager>(realPeers);
    Instances::installForTesting<::HVXPeerIDManager>(peers);
    hashes = HVXMessageHashStore::openForCurrentRoot();
    Instances::installForTesting<HVXMessageHashStore>(hashes);
    store = encryption::HVXPublicKeyStorage::create();
    Instances::installForTesting<::HVXPublicKeyStorage>(store);
    Instances::installForTesting<::HVXEncryptionHelpers>(encryption::HVXEncryptionHelpers::create());
    controller = Controller::create();
    Instances::installForTesting<::HVXEncryptionController>(controller);
    // A first start makes the identity to register; the registration makes it the device's.
    ASSERT_TRUE(keys.manager()->publicCryptoneDataToRegister());
    keys.manager()->didRegisterIdentity();
    me = keys.manager()->copyCryptoneIdentity();
    ASSERT_TRUE(me);
  }
  // The references are dropped before the instances are reset, and the final run drains work that
  // the release has left on the queues, so that it does not reach the next test.
  void TearDown() override {
    controller.reset();
    store.reset();
    peers.reset();
    realPeers.reset();
    Instances::resetForTesting();
    engine.runReady();
  }

  // The directory's answer for `uri`: one device with B's push token and public key.
  void directoryAnswers(const std::string& service = kMessaging, const FullIdentity& device = nullptr) {
    // This writes straight into the real manager's cache and leaves a pending query open; a
    // waiting request goes on only after the test also calls answerNextQuery. Without `device` the
    // record carries peerB's key.
    peers_test::DeviceRecord record;
    record.pushToken = Value(bytes("token-B"));
    record.clientData = Value(ValueDictionary{{std::string(HVXIdentityClientInfoNameString()),
                                               Value(publicOf(device ? device : peerB)->publicData())}});
    // A failed ASSERT here ends this helper only, and the calling test carries on.
    ASSERT_TRUE(realPeers->_setIdentityInfoForURIFromURIService(peers_test::answerFor(kPeer, {record}), kPeer, kMe,
                                                                service));
  }
  // The key is looked up by token, both URIs and service together, so a key stored for one service
  // does not count for another.
  bool storeHasB(const std::string& service = kMessaging) {
    return store->hasPublicKeyForTokenForURIFromURIForService(bytes("token-B"), std::string(kPeer), std::string(kMe),
                                                              service);
  }

  ::HVXEncryptionController::EncryptionCompletion recordInto(Answer& answer) {
    // The recorder keeps a reference to `answer`, which must therefore outlive the request, while
    // the reported values are copied and stay readable after the completion returns. `calls` is
    // counted up rather than set, so a completion that runs twice shows as 2.
    return [&answer](const std::optional<Data>& token, int64_t type, bool success, const std::optional<Data>& result,
                     int64_t error) {
      ++answer.calls;
      answer.onMain = platform::Queue::main().isCurrent();
      answer.token = token;
      answer.type = type;
      answer.success = success;
      answer.result = result;
      answer.error = error;
    };
  }
  // Meant for requests that finish within the run, such as those whose key is already stored: the
  // completion writes into a local of this function. A request that has to wait for a lookup
  // belongs in encryptInto, where the caller keeps the answer.
  Answer encrypt(const Data& data, const std::string& toURI = kPeer, bool run = true) {
    Answer answer;
    controller->encryptMessageDataMyURIMyIdentityToURIToTokenServicePriorityCompletionBlock(
        data, kMe, Value(bytes("my-certificate")), toURI, bytes("token-B"), kMessaging, 200, recordInto(answer));
    if (run) engine.runReady();
    return answer;
  }
  // Waits in `answer` (kept by the caller) for a request whose lookup the test answers.
  void encryptInto(Answer& answer, const Data& data, int64_t priority = 200) {
    controller->encryptMessageDataMyURIMyIdentityToURIToTokenServicePriorityCompletionBlock(
        data, kMe, Value(bytes("my-certificate")), kPeer, bytes("token-B"), kMessaging, priority,
        recordInto(answer));
    engine.runReady();
  }
  // The defaults describe a message of type 1 from B's device; a test changes only the part it is
  // about.
  void decryptInto(Answer& answer, const Data& data, int64_t type = 1,
                   const std::optional<Data>& token = bytes("token-B"), const std::string& fromURI = kPeer) {
    controller->decryptMessageDataMyURIMyIdentityFromURITokenServiceTypePriorityCompletionBlock(
        data, kMe, Value(bytes("my-certificate")), fromURI, token, kMessaging, type, 200, recordInto(answer));
    engine.runReady();
  }

  // Declared first and so destroyed last, which keeps the queues alive while the members below are
  // released.
  platform::TestEngine engine;
  key_manager_test::KeyManagerEnvironment keys;
  std::shared_ptr<encryption::HVXPeerIDManager> realPeers;
  std::shared_ptr<test::QueryRecordingPeerIDManager> peers;
  std::shared_ptr<HVXMessageHashStore> hashes;
  std::shared_ptr<encryption::HVXPublicKeyStorage> store;
  std::shared_ptr<Controller> controller;
  FullIdentity me;
  // Created afresh for every test, since gtest constructs a new fixture object each time; a key
  // stored for B in one test is of no use in another.
  FullIdentity peerB = CRNFullIdentityCreateWithProtClass(CRNProtClass::D, nullptr);
};

}  // namespace hvx::controller_test
