/*
 * Builds the surroundings the encryption helpers need and offers short calls to drive them. SetUp
 * registers real stores and fakes as the process-wide instances, and the test keeps pointers to
 * the same objects, so a field changed on a fake is what the next call sees. `encrypt` and
 * `decrypt` run the helper as a task on the encryption queue, drive the test engine until it has
 * finished, and return the result, type and error together. The free functions seal and open
 * messages directly with the crypto library, which gives the tests a second opinion on the
 * helpers' bytes.
 */
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/encryption/controller/HVXEncryptionController.h"
#include "HVXAgent/encryption/keys/HVXPublicKeyStorage.h"
#include "HVXAgent/encryption/schemes/HVXEncryptionHelpers.h"
#include "HVXAgent/tunneldelivery/api/HVXOTRController.h"
#include "platform/crypto/Cryptone.h"
#include "platform/foundation/HVXDeviceProperties.h"
#include "platform/hashpersistence/HVXMessageHashStore.h"
#include "platform/instances/Instances.h"
#include "platform/log/Logger.h"
#include "platform/log/ScopedLogSink.h"
#include "platform/log/fake/RecordingLogSink.h"
#include "platform/paths/RootDirectory.h"
#include "platform/runtime/TestEngine.h"
#include "platform/system/QLSystemMonitor.h"
#include "tests/HVXAgent/accounts/fakes/StubAccountController.h"
#include "tests/HVXAgent/encryption/fakes/RecordingPeerIDManager.h"
#include "tests/HVXAgent/pairing/FakePairingManager.h"
#include "tests/HVXAgent/regcontroller/fakes/StubKeyManager.h"
#include "tests/HVXAgent/tunneldelivery/fakes/RecordingOTRController.h"
#include "tests/support/TemporaryDirectory.h"

namespace hvx::schemes_test {

using Helpers = hvx::encryption::HVXEncryptionHelpers;
using FullIdentity = std::shared_ptr<CRNFullIdentity>;

inline Data bytes(const std::string& text) { return Data(text.begin(), text.end()); }

inline constexpr const char* kMe = "mailto:me@example.com";
inline constexpr const char* kPeer = "mailto:peer@example.com";
inline constexpr const char* kMessaging = "com.vexlo.torvik";
inline constexpr const char* kWatch = "watch-unique-id";

// Makes a new key pair on each call, so two identities never match by accident. Class D is the
// default, as for the registered identity.
inline FullIdentity newIdentity(CRNProtClass protClass = CRNProtClass::D) {
  return CRNFullIdentityCreateWithProtClass(protClass, nullptr);
}
inline std::shared_ptr<CRNPublicIdentity> publicOf(const FullIdentity& identity) {
  return CRNPublicIdentityCopyFromPrivate(identity, nullptr);
}
// Dereferences the public half without a check, so the identity must be one whose public half can
// be copied.
inline Data publicDataOf(const FullIdentity& identity) { return publicOf(identity)->publicData(); }

// `message` signed by `sender` and sealed for `recipient`.
inline Data seal(const Data& message, const FullIdentity& sender, const std::shared_ptr<CRNPublicIdentity>& recipient) {
  std::vector<uint8_t> out;
  // A failure here is recorded but does not stop the test; the caller still gets `out`, whatever
  // it holds by then.
  EXPECT_TRUE(CRNSignAndProtectMessage(message, sender, recipient, out, nullptr));
  return out;
}
// What `recipient` reads of a message `sender` sealed; none when it does not open.
inline std::optional<Data> open(const Data& sealed, const FullIdentity& sender, const FullIdentity& recipient) {
  std::vector<uint8_t> out;
  // Verifying needs only the sender's public half, while reading needs the recipient's full
  // identity. A wrong identity on either side gives no value.
  if (!CRNVerifyAndExposeMessage(sealed, publicOf(sender), recipient, out, nullptr)) return std::nullopt;
  return out;
}

// This device's identities as the test sets them: the registered one, the one before the last
// rotation, and one per data-protection class (1 A, 0 C, any other D). Any thread.
class IdentityKeyManager final : public hvx::testing::StubKeyManager {
 public:
  // Reads the field at the time of the call, so a test can swap `registered` halfway and the next
  // encrypt or decrypt uses the new one.
  FullIdentity copyCryptoneIdentity() override { return registered; }
  FullIdentity copyOldCryptoneIdentity() override {
    // Counts the request even when `old` is null, so a test can tell that the fallback was tried
    // although there was nothing to fall back on.
    ++oldAsked;
    return old;
  }
  std::optional<Bytes> publicCryptoneData() override {
    // Derived from `registered` on each call and not cached, so the public data follows a swapped
    // identity.
    std::shared_ptr<CRNPublicIdentity> identity = CRNPublicIdentityCopyFromPrivate(registered, nullptr);
    return identity ? std::optional<Bytes>(identity->publicData()) : std::nullopt;
  }
  FullIdentity latestCopyCryptoneIdentityForDataProtectionClass(int64_t protectionClass) override {
    if (protectionClass == 1) return classA;
    if (protectionClass == 0) return classC;
    return classD;
  }

  FullIdentity registered = newIdentity();
  // Null until a test sets it: a device that has not rotated its identity yet.
  FullIdentity old;
  FullIdentity classA = newIdentity(CRNProtClass::A);
  FullIdentity classC = newIdentity(CRNProtClass::C);
  FullIdentity classD = newIdentity(CRNProtClass::D);
  // Counted from whichever thread asks.
  std::atomic<int> oldAsked = 0;
};

// A paired device whose record carries a class A key, under one unique ID.
class PairedDevices final : public hvx::test::FakePairingManager {
 public:
  std::optional<ValueDictionary> pairedDeviceForUniqueID(const std::string& uniqueID) const override {
    // Three states can be set up: no record (another ID, or `hasRecord` false), a record without a
    // key (`classAKey` unset), and a record with one.
    if (uniqueID != kWatch || !hasRecord) return std::nullopt;
    ValueDictionary record;
    if (classAKey) record.set(std::string(HVXDevicePropertyEncryptionClassAKey), Value(*classAKey));
    return record;
  }
  bool hasRecord = true;
  std::optional<Data> classAKey;
};

// An OTR session whose statuses the test sets; it "protects" by prefixing "otr:".
class FakeOTRSession final : public HVXOTRSession {
 public:
  int32_t signAndProtect(std::span<const uint8_t> message, std::vector<uint8_t>& out) override {
    // A non-zero status returns before `out` is touched, so a failed call leaves no partial bytes.
    if (status != 0) return status;
    out = bytes("otr:");
    out.insert(out.end(), message.begin(), message.end());
    return 0;
  }
  int32_t verifyAndExpose(std::span<const uint8_t> message, std::vector<uint8_t>& out) override {
    // The status wins over the length check. At least four bytes are needed because the prefix is
    // cut off by length without being compared: "otr:abc" gives "abc", and "otr:" alone gives an
    // empty message.
    if (status != 0 || message.size() < 4) return status != 0 ? status : kHVXOTRSessionUnavailable;
    out.assign(message.begin() + 4, message.end());
    return 0;
  }
  std::string description() const override { return "<FakeOTRSession>"; }
  // Used by both directions; 0 means success, and any other value is returned as it is.
  int32_t status = 0;
};

using FakeOTRController = hvx::tunneldelivery::testing::RecordingOTRController;

class CountingAccounts final : public hvx::testing::StubAccountController {
 public:
  void issueDependentIDQueries() override { ++dependentQueries; }
  // Atomic, so the count holds whichever thread issues the queries.
  std::atomic<int> dependentQueries = 0;
};

// The schemes on the test engine over a real public-key store, controller (queues) and
// message-hash store in a temporary root, with this device's identities, the paired device and
// the OTR sessions set by the test.
class SchemesFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    Logger::shared().setStandardErrorLoggingEnabled(false);
    // The message-hash database below is opened under the state directory, so the temporary root
    // has to be usable before anything else is built.
    ASSERT_TRUE(root_.ready());
    QLSystemMonitorState state;
    // Reports a device that has been unlocked since boot, so code that asks the monitor does not
    // see one still waiting for its first unlock.
    state.unlockedSinceBoot = true;
    Instances::installForTesting<QLSystemMonitor>(QLSystemMonitor::create(state, nullptr));
    Instances::installForTesting<::HVXDAccountController>(accounts);
    Instances::installForTesting<::HVXPeerIDManager>(std::make_shared<hvx::test::RecordingPeerIDManager>());
    Instances::installForTesting<::HVXEncryptionController>(controller);
    Instances::installForTesting<::HVXVexloRegistrationKeyManager>(keys);
    Instances::installForTesting<HVXPairingManager>(pairing);
    Instances::installForTesting<::HVXOTRController>(otr);
    // Opened afresh for each test, so `hashes->count()` starts from 0. The helpers reach the same
    // object through the instance registry.
    hashes = HVXMessageHashStore::open(platform::RootDirectory::state() / "message-hashes.db");
    Instances::installForTesting<HVXMessageHashStore>(hashes);
    store = encryption::HVXPublicKeyStorage::create();
    Instances::installForTesting<::HVXPublicKeyStorage>(store);
    Instances::installForTesting<::HVXEncryptionHelpers>(helpers);
  }
  void TearDown() override {
    // The fixture's own reference goes first, then the registry's. The engine runs last so that
    // tasks still queued at that point finish while the members they may use are alive.
    store.reset();
    Instances::resetForTesting();
    engine.runReady();
  }

  // Runs `work` as a task of the priority's encryption queue and waits for it.
  void onQueue(int64_t priority, const std::function<void()>& work) {
    bool ran = false;
    // The block captures locals by reference. That holds because `runReady` below runs it before
    // this method returns.
    controller->performBlockPriority([&] {
      work();
      ran = true;
    }, priority);
    engine.runReady();
    // A fatal failure leaves only this method. `encrypt` and `decrypt` would then go on and return
    // an outcome that still has its starting values.
    ASSERT_TRUE(ran);
  }

  // Peer B's key stored for its token, as a lookup would have left it.
  void storePeer(const FullIdentity& peer, const Data& token = bytes("token-B")) {
    // Stored under the peer URI, own URI and service that `encrypt` and `decrypt` pass by default.
    // The default token matches theirs too, so a test that names no token finds this key.
    store->storePublicKeyForTokenForURIFromURIForService(publicDataOf(peer), token, std::string(kPeer),
                                                         std::string(kMe), kMessaging);
  }

  struct Outcome {
    std::optional<Data> result;
    // After `encrypt`, the type the helper settled on, which can differ from the one asked for;
    // after `decrypt`, just the type passed in.
    int64_t type = 0;
    int64_t error = 0;
  };
  Outcome encrypt(const Data& message, int64_t type = 1, const std::optional<Data>& token = bytes("token-B"),
                  const std::optional<std::string>& otrToken = std::nullopt,
                  const std::optional<std::string>& deviceID = std::nullopt, int64_t startError = 0,
                  std::optional<std::string> service = std::string(kMessaging)) {
    // The helper gets pointers to both type and error. `startError` fills the error beforehand,
    // which lets a test act as a caller that has already failed.
    Outcome outcome{std::nullopt, type, startError};
    // The queue and the helper's priority argument are both 200; a change to one belongs in the
    // other as well.
    onQueue(200, [&] {
      outcome.result =
          helpers->encryptMessageForURIFromURIForServiceForTokenOtrTokenDeviceIDEncryptionTypePriorityError(
              message, std::string(kPeer), std::string(kMe), service, token, otrToken, deviceID, &outcome.type, 200,
              &outcome.error);
    });
    return outcome;
  }
  Outcome decrypt(const Data& message, int64_t type = 1, const std::optional<Data>& token = bytes("token-B"),
                  const std::optional<std::string>& otrToken = std::nullopt,
                  const std::optional<std::string>& deviceID = std::nullopt,
                  std::optional<std::string> service = std::string(kMessaging)) {
    // Here the type goes in by value and the error starts at 0, so a non-zero error comes from
    // this call.
    Outcome outcome{std::nullopt, type, 0};
    onQueue(200, [&] {
      outcome.result =
          helpers->decryptMessageForURIFromURIForServiceFromTokenOtrTokenDeviceIDEncryptionTypePriorityError(
              message, std::string(kPeer), std::string(kMe), service, token, otrToken, deviceID, type, 200,
              &outcome.error);
    });
    return outcome;
  }

  size_t logCount(std::string_view text) const {
    size_t count = 0;
    // Counts records, not occurrences: a record that holds the text twice adds 1. It matches any
    // part of a line, and nothing clears the log during a test, so counts include earlier calls.
    for (const LogRecord& record : log->records()) count += record.text.find(text) != std::string::npos ? 1 : 0;
    return count;
  }

  // Members are destroyed in reverse order, so the declaration order matters: the helpers and
  // stores go first, then the log scope, then the temporary root, and the engine last. Moving
  // `root_` below `hashes` would remove the directory while the database is still held.
  platform::TestEngine engine;
  test::TemporaryRoot root_{"hvx-schemes"};
  std::shared_ptr<RecordingLogSink> log = std::make_shared<RecordingLogSink>();
  ScopedLogSink logScope{log};
  std::shared_ptr<CountingAccounts> accounts = std::make_shared<CountingAccounts>();
  std::shared_ptr<encryption::HVXEncryptionController> controller = encryption::HVXEncryptionController::create();
  std::shared_ptr<IdentityKeyManager> keys = std::make_shared<IdentityKeyManager>();
  std::shared_ptr<PairedDevices> pairing = std::make_shared<PairedDevices>();
  std::shared_ptr<FakeOTRController> otr = std::make_shared<FakeOTRController>();
  std::shared_ptr<HVXMessageHashStore> hashes;
  std::shared_ptr<encryption::HVXPublicKeyStorage> store;
  std::shared_ptr<Helpers> helpers = Helpers::create();
};

}  // namespace hvx::schemes_test
