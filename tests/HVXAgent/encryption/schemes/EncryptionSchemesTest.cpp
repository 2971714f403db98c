/*
 * Checks what the helpers that encrypt and decrypt messages return, report and leave behind, on
 * success and on failure, for public-key, OTR and plain messages. In most tests `keys->registered`
 * plays this device and `peer` the other side, whose public key is stored under token-B before the
 * test body runs. A test usually seals a message by hand, passes it to the helpers through the
 * fixture, then reads the bytes, the type and the error code. Hashes, log records and counters add
 * up within a test, so the order of calls matters. The last test needs no fixture and pins two
 * error-code tables.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "HVXAgent/encryption/api/HVXEncryptionErrorType.h"
#include "platform/runtime/Clock.h"
#include "tests/HVXAgent/encryption/schemes/SchemesFixture.h"

namespace hvx::schemes_test {
namespace {

class EncryptionSchemes : public SchemesFixture {
 protected:
  FullIdentity peer = newIdentity();
  void SetUp() override {
    // The base SetUp has to come first: it creates the key store that `storePeer` writes to.
    SchemesFixture::SetUp();
    storePeer(peer);
  }
};

TEST_F(EncryptionSchemes, APayloadForAPeerTokenOpensWithThePeersIdentityAndItsAnswerOpensHere) {
  Outcome sent = encrypt(bytes("hello B"));
  ASSERT_TRUE(sent.result);
  EXPECT_EQ(sent.type, 1);
  EXPECT_EQ(sent.error, 0);
  // `open` takes the sender before the recipient, so the payload must verify against this device's
  // registered identity and be readable with the peer's private one.
  EXPECT_EQ(open(*sent.result, keys->registered, peer), bytes("hello B"));

  Outcome received = decrypt(seal(bytes("hello A"), peer, publicOf(keys->registered)));
  EXPECT_EQ(received.result, bytes("hello A"));
  EXPECT_EQ(received.error, 0);
  // Only the decrypt records a hash. Had the encrypt recorded one for its own payload too, the
  // count would be 2.
  EXPECT_EQ(hashes->count(), 1);
}

TEST_F(EncryptionSchemes, AMessageOpenedTwiceIsADuplicateTheSecondTimeWithItsDateRefreshed) {
  const Data sealed = seal(bytes("once"), peer, publicOf(keys->registered));
  ASSERT_EQ(decrypt(sealed).result, bytes("once"));
  // Time moves through the test engine, so ten days pass at once and the second decrypt has a
  // later date to put on the stored hash.
  engine.advance(10 * 24 * 3600.0);
  Outcome again = decrypt(sealed);
  ASSERT_TRUE(again.result);
  EXPECT_TRUE(again.result->empty());  // the pipeline's "seen before": success with no bytes
  EXPECT_EQ(again.error, 0);
  EXPECT_EQ(logCount("Received duplicate payload, returning early"), 1u);
  // Refreshed: 25 more days (35 since it was first seen) and it is still held.
  engine.advance(25 * 24 * 3600.0);
  EXPECT_EQ(hashes->removeHashesOlderThan(platform::Clock::now() - HVXMessageHashStore::kMaximumAgeSeconds), 0);
}

// The copy this device stored opens again (a restart's replay) when the receive path names it; a
// second stored copy of the same bytes, or an opening nobody claimed, is a duplicate.
TEST_F(EncryptionSchemes, AStoredCopyOpensAgainWhenClaimedButAnotherCopyOfItsBytesIsADuplicate) {
  // Sealed once and reused for all five decrypts, so the cases below differ only in the claim that
  // is held while the bytes are opened.
  const Data sealed = seal(bytes("kept"), peer, publicOf(keys->registered));
  {
    // The claim is held for this block only. It covers the first opening, which ties the hash to
    // "copy-1", and is gone before the loop starts.
    auto claim = hashes->claimOpeningForStoredCopy(sealed, "copy-1");
    ASSERT_EQ(decrypt(sealed).result, bytes("kept"));
  }
  struct Case {
    const char* name;
    std::optional<std::string> claimedBy;
    bool opens;
  };
  const Case cases[] = {
      {"the same copy", "copy-1", true},
      {"another copy", "copy-2", false},
      {"no claim", std::nullopt, false},
      {"the same copy once more", "copy-1", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared inside the loop so that a claim ends with its own case. In the "no claim" case it
    // stays null and nothing names the copy.
    std::shared_ptr<HVXMessageHashStore::StoredCopyClaim> claim;
    if (c.claimedBy) claim = hashes->claimOpeningForStoredCopy(sealed, *c.claimedBy);
    Outcome outcome = decrypt(sealed);
    ASSERT_TRUE(outcome.result);
    EXPECT_EQ(*outcome.result, c.opens ? bytes("kept") : Data{});
  }
  // The two come from "another copy" and "no claim". The two claimed replays of "copy-1" return
  // the bytes and print no duplicate line.
  EXPECT_EQ(logCount("Received duplicate payload, returning early"), 2u);
}

// Every way a message can fail to open: none with 200, and no hash left behind, so the real
// message still opens afterwards.
TEST_F(EncryptionSchemes, MessagesThatDoNotVerifyFailWith200AndLeaveNoHash) {
  const FullIdentity stranger = newIdentity();
  const Data genuine = seal(bytes("genuine"), peer, publicOf(keys->registered));
  Data tampered = genuine;
  // Flips a single bit in the middle of the sealed bytes; the length stays the same, so the size
  // cannot give the change away.
  tampered[tampered.size() / 2] ^= 0x01;
  struct Case {
    const char* name;
    Data message;
    std::optional<Data> token;
  };
  // Each row breaks one thing: the bytes, the recipient, the signer, the key lookup or the length.
  // In the unknown-token row the message itself is the genuine one, so that row would leave the
  // genuine hash behind if hashes were recorded before verification.
  const Case cases[] = {
      {"tampered", tampered, bytes("token-B")},
      {"sealed for another recipient", seal(bytes("genuine"), peer, publicOf(stranger)), bytes("token-B")},
      {"signed by another sender", seal(bytes("genuine"), stranger, publicOf(keys->registered)), bytes("token-B")},
      {"a token without a key", genuine, bytes("token-unknown")},
      {"truncated", Data(genuine.begin(), genuine.begin() + 40), bytes("token-B")},
  };
  for (const Case& test : cases) {
    Outcome outcome = decrypt(test.message, 1, test.token);
    EXPECT_FALSE(outcome.result) << test.name;
    EXPECT_EQ(outcome.error, 200) << test.name;
  }
  EXPECT_EQ(hashes->count(), 0);
  // A leftover hash would turn this into a duplicate, and the result would be empty data instead
  // of "genuine".
  EXPECT_EQ(decrypt(genuine).result, bytes("genuine"));
}

// A missing result does not imply an error code. Encrypting nothing gives no result, error 0 and a
// type rewritten from 1 to 2, while decrypting nothing gives 500. Type 2 hands the bytes through
// unchanged, and the unknown type 9 gives no result with error 0 in both directions.
TEST_F(EncryptionSchemes, EmptyPayloadsAndTheNoneAndUnknownTypes) {
  Outcome emptyEncrypt = encrypt(Data{});
  EXPECT_FALSE(emptyEncrypt.result);
  EXPECT_EQ(emptyEncrypt.type, 2);
  EXPECT_EQ(emptyEncrypt.error, 0);

  Outcome emptyDecrypt = decrypt(Data{});
  EXPECT_FALSE(emptyDecrypt.result);
  EXPECT_EQ(emptyDecrypt.error, 500);

  EXPECT_EQ(decrypt(bytes("plain"), 2).result, bytes("plain"));
  Outcome unknown = decrypt(bytes("whatever"), 9);
  EXPECT_FALSE(unknown.result);
  EXPECT_EQ(unknown.error, 0);
  Outcome unknownEncrypt = encrypt(bytes("whatever"), 9);
  EXPECT_FALSE(unknownEncrypt.result);
  EXPECT_EQ(unknownEncrypt.type, 9);
  EXPECT_EQ(unknownEncrypt.error, 0);
}

TEST_F(EncryptionSchemes, TheOldIdentityIsTriedOnceWhenTheCurrentOneDoesNotOpen) {
  keys->old = newIdentity();
  const Data toOld = seal(bytes("before the rotation"), peer, publicOf(keys->old));
  EXPECT_EQ(decrypt(toOld).result, bytes("before the rotation"));
  EXPECT_EQ(keys->oldAsked.load(), 1);

  // Sealed for a throwaway identity that is neither the registered nor the old one, so both
  // attempts fail.
  const Data toNobody = seal(bytes("lost"), peer, publicOf(newIdentity()));
  // The counter restarts so that the second decrypt is measured alone. The log is not cleared,
  // which is why the fallback line is expected twice at the end.
  keys->oldAsked = 0;
  Outcome failed = decrypt(toNobody);
  EXPECT_FALSE(failed.result);
  EXPECT_EQ(failed.error, 200);
  EXPECT_EQ(keys->oldAsked.load(), 1);
  EXPECT_EQ(logCount("Decryption failed, using old full identity"), 2u);
}

TEST_F(EncryptionSchemes, AHashThatCannotBeComputedFailsTheDecryption) {
  // The registered identity stays in place, so the message is still sealed for the right
  // recipient; losing the class D identity is enough to turn the decrypt into a 200.
  keys->classD = nullptr;
  Outcome outcome = decrypt(seal(bytes("no hash"), peer, publicOf(keys->registered)));
  EXPECT_FALSE(outcome.result);
  EXPECT_EQ(outcome.error, 200);
}

TEST_F(EncryptionSchemes, APurgedSigningIdentityGives250AndAnEarlierErrorIsKept) {
  ASSERT_TRUE(CRNFIPurgeFromKeychain(keys->registered, nullptr));
  Outcome purged = encrypt(bytes("x"));
  EXPECT_FALSE(purged.result);
  EXPECT_EQ(purged.error, 250);
  EXPECT_TRUE(log->containsText("invalid local item reference"));

  // A working signing identity again, so that the next failure comes from the token without a
  // stored key (201) and not from the purged one (250).
  keys->registered = newIdentity();
  Outcome missingPeer = encrypt(bytes("x"), 1, bytes("token-unknown"));
  EXPECT_EQ(missingPeer.error, 201);

  const size_t notesBefore = logCount("Encryption Error");
  // The same missing key that gave 201 above, but the error starts at 600. The first error wins,
  // and no further note is printed for the second.
  Outcome kept = encrypt(bytes("x"), 1, bytes("token-unknown"), std::nullopt, std::nullopt, 600);
  EXPECT_FALSE(kept.result);
  EXPECT_EQ(kept.error, 600);
  EXPECT_EQ(logCount("Encryption Error"), notesBefore);
}

TEST_F(EncryptionSchemes, AnOwnDeviceWithoutAPersonalKeyFailsAndAsksForTheDependentQueriesOnce) {
  // No token is passed, only a device ID. The fixture's pairing manager has a record for `kWatch`
  // alone, so "tablet-unique-id" matches nothing there.
  Outcome outcome = encrypt(bytes("to my tablet"), 1, std::nullopt, std::nullopt, std::string("tablet-unique-id"));
  EXPECT_FALSE(outcome.result);
  EXPECT_EQ(outcome.error, 201);
  engine.runReady();
  EXPECT_EQ(accounts->dependentQueries.load(), 1);

  // Decrypting asks for nothing.
  decrypt(bytes("from my tablet"), 1, std::nullopt, std::nullopt, std::string("tablet-unique-id"));
  engine.runReady();
  // Still 1, since the counter was not reset: the one query belongs to the encrypt above.
  EXPECT_EQ(accounts->dependentQueries.load(), 1);
}

TEST_F(EncryptionSchemes, TheDefaultPairedDeviceUsesTheIdentitiesOfTheServicesClass) {
  const FullIdentity paired = newIdentity(CRNProtClass::C);
  otr->pairedIdentity = publicOf(paired);
  const std::string device(HVXDeviceDefaultPairedDeviceUniqueID);
  // The last argument leaves the service out. The class asked for is then 0, which the key manager
  // maps to `classC`, so the payload is signed by that identity and not by `registered`.
  Outcome sent = encrypt(bytes("to the watch"), 1, std::nullopt, std::nullopt, device, 0, std::nullopt);
  ASSERT_TRUE(sent.result);
  EXPECT_EQ(open(*sent.result, keys->classC, paired), bytes("to the watch"));
  EXPECT_EQ(otr->pairedClassesAsked(), std::vector<uint32_t>{0});

  Outcome received =
      decrypt(seal(bytes("from the watch"), paired, publicOf(keys->classC)), 1, std::nullopt, std::nullopt,
              device, std::nullopt);
  EXPECT_EQ(received.result, bytes("from the watch"));
}

TEST_F(EncryptionSchemes, OTRUsesTheSessionOfTheTokenAndFailsWith101And100) {
  auto session = std::make_shared<FakeOTRSession>();
  otr->sessions["otr-1"] = session;
  Outcome sent = encrypt(bytes("abc"), 0, std::nullopt, std::string("otr-1"));
  EXPECT_EQ(sent.result, bytes("otr:abc"));
  EXPECT_EQ(sent.type, 0);
  EXPECT_EQ(decrypt(*sent.result, 0, std::nullopt, std::string("otr-1")).result, bytes("abc"));

  // The controller shares this session object, so the new status takes effect on the next call in
  // either direction. An unusable session and an unknown token both give 101 on encrypt.
  session->status = kHVXOTRSessionUnavailable;
  EXPECT_EQ(encrypt(bytes("abc"), 0, std::nullopt, std::string("otr-1")).error, 101);
  EXPECT_EQ(decrypt(bytes("otr:abc"), 0, std::nullopt, std::string("otr-1")).error, 100);
  EXPECT_EQ(encrypt(bytes("abc"), 0, std::nullopt, std::string("no-session")).error, 101);
  // The OTR note prints nothing.
  EXPECT_EQ(logCount("Encryption Error"), 0u);
}

TEST_F(EncryptionSchemes, TheErrorNotePrintsPerType) {
  auto note = [&](int64_t type) {
    onQueue(200, [&] {
      helpers->noteEncryptionErrorForTokenForURIFromURIForServiceMessageDataTypeEncryptRemotePriority(
          bytes("token-B"), std::string(kPeer), std::string(kMe), std::string(kMessaging), bytes("m"), type, true,
          true, 200);
    });
  };
  const size_t before = log->records().size();
  note(0);
  // Type 0 adds no record at all, so the whole log is compared and not just one text.
  EXPECT_EQ(log->records().size(), before);
  note(2);
  EXPECT_EQ(logCount("*******************  Encryption Error ****************************"), 1u);
  EXPECT_EQ(logCount("Plain text encryption error? This is non-sensical"), 1u);
  // Type 2 prints the common banner and its own plain-text line, but not the line of the
  // public-key type.
  EXPECT_EQ(logCount("Public/Private Encryption failed"), 0u);
  note(1);
  EXPECT_EQ(logCount(" => Is remote: YES"), 1u);
}

TEST_F(EncryptionSchemes, TheAESPrimitive) {
  const Data key(16, 0x42);
  std::optional<Data> sealed = helpers->encryptDataWithAESKeyData(key, Data(16, 7));
  ASSERT_TRUE(sealed);
  // Padding is added even to a full block: 16 bytes become 32, and the empty message further down
  // becomes 16. Ciphertext is therefore a multiple of 16 long, and the 17 bytes at the end are
  // refused.
  EXPECT_EQ(sealed->size(), 32u);
  EXPECT_EQ(helpers->decryptDataWithAESKeyData(key, sealed), Data(16, 7));
  std::optional<Data> wrong = helpers->decryptDataWithAESKeyData(Data(16, 0x43), sealed);
  // A wrong key may give no value or some other bytes; either passes, as long as the plaintext
  // does not come back.
  EXPECT_NE(wrong, std::optional<Data>(Data(16, 7)));
  EXPECT_EQ(helpers->encryptDataWithAESKeyData(key, Data{})->size(), 16u);
  EXPECT_FALSE(helpers->encryptDataWithAESKeyData(std::nullopt, Data(3, 1)));
  EXPECT_TRUE(log->containsText("asked to encrypt, but key is NULL!"));
  // A missing message is refused, unlike an empty one, which is encrypted to a block of padding.
  EXPECT_FALSE(helpers->encryptDataWithAESKeyData(key, std::nullopt));
  EXPECT_FALSE(helpers->encryptDataWithAESKeyData(Data(15, 1), Data(3, 1)));
  EXPECT_FALSE(helpers->decryptDataWithAESKeyData(key, Data(17, 1)));
}

TEST(EncryptionErrorMaps, MessageLogAndMetricTypes) {
  struct Case {
    int64_t errorType;
    int64_t messageLog;
    int64_t metric;
  };
  // The last two rows are codes outside the list. The message log falls back to 1, which 120, 250
  // and 400 also get, while the metric passes the code through: 7 stays 7 and -1 stays -1. Metric
  // 7 is therefore also what 250 gives.
  const Case cases[] = {
      {0, 0, 0},     {100, 29, 1},  {101, 28, 2},  {110, 39, 3},  {120, 1, 4},   {200, 40, 5},
      {201, 41, 6},  {250, 1, 7},   {300, 42, 8},  {301, 43, 9},  {400, 1, 10},  {500, 47, 11},
      {600, 48, 12}, {601, 49, 13}, {7, 1, 7},     {-1, 1, -1},
  };
  for (const Case& test : cases) {
    EXPECT_EQ(MessageLogErrorTypeFromHVXEncryptionErrorType(test.errorType), test.messageLog) << test.errorType;
    EXPECT_EQ(HVXQMTErrorTypeFromEncryptionErrorType(test.errorType), test.metric) << test.errorType;
  }
}

}  // namespace
}  // namespace hvx::schemes_test
