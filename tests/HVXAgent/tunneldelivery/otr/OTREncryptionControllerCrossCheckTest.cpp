/*
 * Passes messages between two simulated devices through the daemon's encryption controller, to
 * show that what one side seals the other can open. Setup negotiates a pair of OTR sessions by
 * hand and stores one with each side's OTR controller under the same token. A single encryption
 * controller serves both sides, and the OTR controller installed in the instance registry decides
 * which device it speaks for. The tests then drop cached sessions, rebuild a side from its
 * directory, replay a message and use a token that has no session.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/encryption/api/HVXEncryptionErrorType.h"
#include "HVXAgent/encryption/controller/HVXEncryptionController.h"
#include "HVXAgent/encryption/schemes/HVXEncryptionHelpers.h"
#include "HVXAgent/tunneldelivery/otr/HVXOTRController.h"
#include "HVXAgent/tunneldelivery/otr/HVXOTRKeyStorage.h"
#include "platform/crypto/CRNOTRSession.h"
#include "platform/crypto/Cryptone.h"
#include "platform/instances/Instances.h"
#include "platform/keychain/CredentialStore.h"
#include "platform/keychain/SettableProtectionState.h"
#include "platform/runtime/TestEngine.h"
#include "platform/system/QLSystemMonitor.h"
#include "tests/HVXAgent/tunneldelivery/fakes/OTRDeviceKeyStorage.h"
#include "tests/support/TemporaryDirectory.h"

namespace {

using hvx::tunneldelivery::HVXOTRController;
using hvx::tunneldelivery::HVXOTRKeyStorage;
using CrossCheckBytes = std::vector<uint8_t>;

// The middle component is the priority, and it matches the 200 passed to the encrypt and decrypt
// calls below.
constexpr const char* kCrossCheckToken = "hvxotr-200-1";
constexpr int64_t kCrossCheckOTRType = 0;

// One device's OTR side: its own credential store and lock state, key storage and controller.
struct OTRCrossCheckSide : hvx::tunneldelivery::testing::OTRDeviceKeyStorage {
  // The base is constructed first, so storage is already set when the controller receives it.
  // Building a second side on the same directory picks up the state saved there, which the restart
  // test uses.
  explicit OTRCrossCheckSide(const std::filesystem::path& directory) : OTRDeviceKeyStorage(directory, 0) {
    HVXOTRController::Environment environment;
    environment.keyStorage = storage;
    controller = HVXOTRController::create(environment);
  }
  std::shared_ptr<HVXOTRController> controller;
};

// The daemon's encryption controller with its synchronous forms, speaking for side A or side B
// as the OTR controller installed at the moment says. Both sides' sessions are negotiated to
// ready and stored through their controllers, as the negotiation does.
class OTREncryptionControllerCrossCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    // A constructor cannot report a fatal test failure, so stores that did not open are caught
    // here, before any session is made.
    ASSERT_TRUE(a_.store && b_.store);
    hvx::Instances::installForTesting<::HVXEncryptionHelpers>(hvx::encryption::HVXEncryptionHelpers::create());
    encryption_ = hvx::encryption::HVXEncryptionController::create();
    hvx::Instances::installForTesting<::HVXEncryptionController>(encryption_);

    auto identityA = CRNFullIdentityCreateWithProtClass(CRNProtClass::A, nullptr);
    auto identityB = CRNFullIdentityCreateWithProtClass(CRNProtClass::A, nullptr);
    // Each session combines its own side's full identity with the public part of the other's, so
    // the two can only be negotiated with each other.
    auto sessionA =
        CRNFullIdentityCreateOTRSessionWithFlags(identityA, CRNPublicIdentityCopyFromPrivate(identityB, nullptr), 2, nullptr);
    auto sessionB =
        CRNFullIdentityCreateOTRSessionWithFlags(identityB, CRNPublicIdentityCopyFromPrivate(identityA, nullptr), 2, nullptr);
    // The handshake feeds each output into the other side: A's start gives B's reply, that gives
    // A's confirm, and B consumes the confirm. The order is fixed, and a fatal failure in any step
    // keeps the test body from running.
    CrossCheckBytes start, reply, confirm, done;
    ASSERT_EQ(CRNOTRSAppendStartPacket(sessionA, start), 0);
    ASSERT_EQ(CRNOTRSProcessPacket(sessionB, start, reply), 0);
    ASSERT_EQ(CRNOTRSProcessPacket(sessionA, reply, confirm), 0);
    ASSERT_EQ(CRNOTRSProcessPacket(sessionB, confirm, done), 0);
    a_.controller->serializeSessionToken(sessionA, kCrossCheckToken);
    b_.controller->serializeSessionToken(sessionB, kCrossCheckToken);
    // Lets the delayed save come due, so the sessions are in the credential stores before a test
    // begins. Without it the restarted side could find nothing to read.
    engine_.advance(HVXOTRKeyStorage::kSaveDelay);
  }
  void TearDown() override {
    encryption_.reset();
    hvx::Instances::resetForTesting();
  }

  // The side is installed before every call because the previous call may have left the other
  // side's controller in place.
  std::optional<CrossCheckBytes> encryptOn(OTRCrossCheckSide& side, const CrossCheckBytes& data, int64_t* error) {
    hvx::Instances::installForTesting<::HVXOTRController>(side.controller);
    int64_t type = kCrossCheckOTRType;
    std::optional<CrossCheckBytes> sealed = encryption_->encryptMessageDataToTokenOtrTokenDeviceIDTypePriorityError(
        data, std::nullopt, std::string(kCrossCheckToken), std::nullopt, &type, 200, error);
    EXPECT_EQ(type, kCrossCheckOTRType);
    return sealed;
  }
  std::optional<CrossCheckBytes> decryptOn(OTRCrossCheckSide& side, const CrossCheckBytes& data, int64_t* error) {
    hvx::Instances::installForTesting<::HVXOTRController>(side.controller);
    return encryption_->decryptMessageDataFromTokenOtrTokenDeviceIDTypePriorityError(
        data, std::nullopt, std::string(kCrossCheckToken), std::nullopt, kCrossCheckOTRType, 200, error);
  }
  // Sends `text` from one side to the other and answers what arrived.
  std::optional<CrossCheckBytes> carry(OTRCrossCheckSide& from, OTRCrossCheckSide& to, const std::string& text) {
    int64_t error = -1;
    std::optional<CrossCheckBytes> sealed = encryptOn(from, CrossCheckBytes(text.begin(), text.end()), &error);
    EXPECT_EQ(error, HVXEncryptionErrorTypeNone);
    if (!sealed) return std::nullopt;
    // Guards against a pass-through: if both directions merely copied the data, the round trip
    // alone would still succeed.
    EXPECT_NE(*sealed, CrossCheckBytes(text.begin(), text.end()));
    // Reset so that the next check reads what decryption reported and not the value left by
    // encryption.
    error = -1;
    std::optional<CrossCheckBytes> opened = decryptOn(to, *sealed, &error);
    EXPECT_EQ(error, HVXEncryptionErrorTypeNone);
    return opened;
  }

  platform::TestEngine engine_;
  hvx::test::TemporaryDirectory dirA_{"hvx-otr-side-a"}, dirB_{"hvx-otr-side-b"};
  // Declared after the directories whose paths they use; destruction runs in reverse, so the sides
  // are gone before their directories are.
  OTRCrossCheckSide a_{dirA_.path() / "state"}, b_{dirB_.path() / "state"};
  std::shared_ptr<hvx::encryption::HVXEncryptionController> encryption_;
};

const CrossCheckBytes kCrossCheckHello = {'h', 'e', 'l', 'l', 'o'};

}  // namespace

TEST_F(OTREncryptionControllerCrossCheck, EachSideOpensWhatTheOtherProtected) {
  EXPECT_EQ(carry(a_, b_, "hello"), kCrossCheckHello);
  EXPECT_EQ(carry(b_, a_, "hello"), kCrossCheckHello);
}

TEST_F(OTREncryptionControllerCrossCheck, SessionsRebuiltFromTheStoreCarryOn) {
  // One message passes before the caches are emptied, so the rebuilt sessions have to continue
  // from used ones and not just from a fresh handshake.
  ASSERT_EQ(carry(a_, b_, "hello"), kCrossCheckHello);
  a_.controller->removeAllCachedSessionsFromMainQueue();
  b_.controller->removeAllCachedSessionsFromMainQueue();
  // Runs the work the two removals queued, so that the next exchange does not meet sessions still
  // in the cache.
  engine_.runReady();
  EXPECT_EQ(carry(a_, b_, "hello"), kCrossCheckHello);
  EXPECT_EQ(carry(b_, a_, "hello"), kCrossCheckHello);
}

TEST_F(OTREncryptionControllerCrossCheck, ARestartedSideReadsItsSessionFromItsCredentialStore) {
  // Side B again from its store alone: a new key storage and controller, as after a restart.
  OTRCrossCheckSide restarted(dirB_.path() / "state");
  // b_ still exists but takes no part here; the restarted side shares only its directory, so the
  // session has to come from what setup saved.
  EXPECT_EQ(carry(a_, restarted, "hello"), kCrossCheckHello);
  EXPECT_EQ(carry(restarted, a_, "hello"), kCrossCheckHello);
}

TEST_F(OTREncryptionControllerCrossCheck, AReplayedOrForeignMessageDoesNotOpen) {
  int64_t error = -1;
  std::optional<CrossCheckBytes> sealed = encryptOn(a_, kCrossCheckHello, &error);
  ASSERT_TRUE(sealed);
  // The first opening has to succeed, otherwise the failure of the second would say nothing about
  // replay. The error checked afterwards is the one from that second attempt.
  EXPECT_TRUE(decryptOn(b_, *sealed, &error));
  EXPECT_FALSE(decryptOn(b_, *sealed, &error)) << "opened once";
  EXPECT_NE(error, HVXEncryptionErrorTypeNone);
  EXPECT_FALSE(decryptOn(a_, *encryptOn(a_, kCrossCheckHello, &error), &error)) << "a side cannot open its own";
}

TEST_F(OTREncryptionControllerCrossCheck, ATokenWithoutASessionFails) {
  // Installed by hand because this test calls the encryption controller directly: encryptOn would
  // use the token that does have a session. The one used here differs from it only in priority,
  // 300 instead of 200, and that is enough for no session to be found.
  hvx::Instances::installForTesting<::HVXOTRController>(a_.controller);
  int64_t type = kCrossCheckOTRType;
  int64_t error = -1;
  EXPECT_FALSE(encryption_->encryptMessageDataToTokenOtrTokenDeviceIDTypePriorityError(
      kCrossCheckHello, std::nullopt, std::string("hvxotr-300-1"), std::nullopt, &type, 300, &error));
  EXPECT_NE(error, HVXEncryptionErrorTypeNone);
}
