/*
 * Checks how payloads travel between this device and its paired watch. The payload is encrypted
 * under a fresh AES key as "sed", that key is signed and sealed between the two class A identities
 * as "ekd", and both go into one encoded dictionary. wrap and unwrap call the helper, while
 * watchSends builds the watch's side from the crypto primitives, so opening is tested without
 * relying on wrapping. A successful unwrap leaves a hash that makes the same payload a duplicate
 * later in that test.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/crypto/AesCipher.h"
#include "platform/messaging/QJCoding.h"
#include "tests/HVXAgent/encryption/schemes/SchemesFixture.h"

namespace hvx::schemes_test {
namespace {

// This device and its paired watch W, whose record carries W's class A public key.
class LocalDeliveryPayload : public SchemesFixture {
 protected:
  // Kept whole so that tests can open what was wrapped for the watch. Only its public half goes
  // into the pairing record.
  FullIdentity watch = newIdentity(CRNProtClass::A);
  void SetUp() override {
    SchemesFixture::SetUp();
    // The fake record starts with no class A key, and wrapping needs one to seal the payload key
    // for.
    pairing->classAKey = publicDataOf(watch);
  }

  // Class 1 selects the class A identity on this device. The error pointer may be left null when a
  // test does not care about the code.
  std::optional<Data> wrap(const Data& payload, int64_t* error = nullptr, uint32_t dpClass = 1) {
    return helpers->encryptLocalDeliveryPayloadToDeviceForServiceWithDataProtectionClassEncryptionTypePriorityError(
        payload, kWatch, kMessaging, dpClass, 1, 300, error);
  }
  std::optional<Data> unwrap(const Data& wire, int64_t* error = nullptr, uint32_t dpClass = 1) {
    return helpers->decryptLocalDeliveryPayloadForServiceWithDataProtectionClassFromDeviceEncryptionTypePriorityError(
        wire, kMessaging, dpClass, kWatch, 1, 300, error);
  }

  // What W sends: its fresh key protected to this device's class A identity, the payload under it.
  static Data wireFrom(const Value& ekd, const Value& sed) {
    // Takes values of any kind, so the tests can put strings or empty data where sealed bytes
    // belong.
    ValueDictionary dictionary;
    dictionary.set("ekd", ekd);
    dictionary.set("sed", sed);
    return *QJEncodeDictionary(dictionary);
  }
  // The key is a parameter so that a test can reseal the same one under other identities and keep
  // "sed" unchanged.
  Data watchSends(const Data& payload, const Data& key = Data(16, 0x5a)) {
    // The dictionary has no field for an IV, so both ends have to use sixteen zero bytes.
    static const std::array<uint8_t, 16> zeroIV{};
    return wireFrom(Value(seal(key, watch, publicOf(keys->classA))),
                    Value(crypto::aesCBCEncrypt(key, zeroIV, payload).value()));
  }
};

TEST_F(LocalDeliveryPayload, WhatIsWrappedOpensOnTheWatchWithTheSizesOfTheFormat) {
  // The sizes lie on both sides of the 16-byte block boundary, with the empty payload and a long
  // one added.
  for (size_t size : {0u, 1u, 15u, 16u, 17u, 1000u}) {
    const Data payload(size, 0x33);
    int64_t error = 0;
    std::optional<Data> wire = wrap(payload, &error);
    ASSERT_TRUE(wire) << size;
    EXPECT_EQ(error, 0);
    std::optional<ValueDictionary> dictionary = QJDecodeDictionary(*wire);
    ASSERT_TRUE(dictionary);
    const Data& ekd = *dictionary->find("ekd")->dataValue();
    const Data& sed = *dictionary->find("sed")->dataValue();
    // "ekd" seals only the 16-byte key, so its size does not change with the payload.
    EXPECT_EQ(ekd.size(), 16u + 158u);
    // Padding always adds 1 to 16 bytes: 0 and 15 give 16, 16 and 17 give 32, and 1000 gives 1008.
    EXPECT_EQ(sed.size(), 16 * (size / 16 + 1)) << size;
    // Opening with classA as the sender also proves that this device signed the key.
    std::optional<Data> key = open(ekd, keys->classA, watch);
    ASSERT_TRUE(key);
    ASSERT_EQ(key->size(), 16u);
    static const std::array<uint8_t, 16> zeroIV{};
    EXPECT_EQ(crypto::aesCBCDecrypt(*key, zeroIV, sed).value(), payload) << size;
  }
}

TEST_F(LocalDeliveryPayload, EveryWrapTakesANewKey) {
  std::optional<Data> first = wrap(bytes("same"));
  std::optional<Data> second = wrap(bytes("same"));
  ASSERT_TRUE(first && second);
  EXPECT_NE(QJDecodeDictionary(*first)->find("sed")->dataValue(), nullptr);
  // With a fixed IV, the same key and payload would give the same "sed", so a difference here
  // proves a new key. The decoded dictionaries are temporaries that last only for this statement,
  // so no pointer into them may be kept.
  EXPECT_NE(*QJDecodeDictionary(*first)->find("sed")->dataValue(), *QJDecodeDictionary(*second)->find("sed")->dataValue());
  EXPECT_NE(*QJDecodeDictionary(*first)->find("ekd")->dataValue(), *QJDecodeDictionary(*second)->find("ekd")->dataValue());
}

TEST_F(LocalDeliveryPayload, WhatTheWatchSendsOpensOnceAndThenCountsAsADuplicate) {
  const Data wire = watchSends(bytes("from W"));
  int64_t error = 0;
  EXPECT_EQ(unwrap(wire, &error), bytes("from W"));
  // Unlike an ordinary message, a duplicate here gives no result at all, with error 0. Several
  // malformed payloads look the same to a caller, and only the log tells them apart.
  EXPECT_EQ(unwrap(wire, &error), std::nullopt);
  EXPECT_EQ(error, 0);
  EXPECT_TRUE(log->containsText("Received duplicate payload, returning early"));
}

// Bad input: none, with 200 only where the key did not open or no hash could be made, and
// never a hash left by a failed attempt (the genuine payload still opens afterwards).
TEST_F(LocalDeliveryPayload, BadPayloadsFailWithoutMarkingTheGenuineOneAsSeen) {
  // A fixed key makes the corrupted block decrypt the same way on every run, so the bad padding
  // row does not depend on chance.
  const Data key(16, 0x5a);
  const Data genuine = watchSends(bytes("genuine"), key);
  const Data ekd = *QJDecodeDictionary(genuine)->find("ekd")->dataValue();
  const Data sed = *QJDecodeDictionary(genuine)->find("sed")->dataValue();
  Data badSed = sed;
  badSed.back() ^= 0xff;  // the padding no longer checks
  const FullIdentity stranger = newIdentity(CRNProtClass::A);
  struct Case {
    const char* name;
    Data wire;
    int64_t error;
  };
  // Most rows reuse the genuine "ekd" or "sed" and spoil one thing. A wrong shape, length or
  // padding leaves the error at 0, and only the two rows whose key cannot be verified or opened
  // give 200.
  const Case cases[] = {
      {"not a dictionary", bytes("not a property list"), 0},
      {"an array", *QJEncodeArray(Value::Array{Value(ekd), Value(sed)}), 0},
      {"strings", wireFrom(Value(std::string("ekd")), Value(std::string("sed"))), 0},
      {"empty values", wireFrom(Value(Data{}), Value(Data{})), 0},
      {"no sed", *QJEncodeDictionary(ValueDictionary{{"ekd", Value(ekd)}}), 0},
      {"sed not whole blocks", wireFrom(Value(ekd), Value(Data(sed.begin(), sed.end() - 1))), 0},
      {"bad padding", wireFrom(Value(ekd), Value(badSed)), 0},
      {"key from another device", wireFrom(Value(seal(key, stranger, publicOf(keys->classA))), Value(sed)), 200},
      {"key for another device", wireFrom(Value(seal(key, watch, publicOf(stranger))), Value(sed)), 200},
  };
  for (const Case& test : cases) {
    // Reset for each row, since an error of 0 means the helper left the variable alone or cleared
    // it.
    int64_t error = 0;
    EXPECT_FALSE(unwrap(test.wire, &error)) << test.name;
    EXPECT_EQ(error, test.error) << test.name;
  }
  EXPECT_EQ(hashes->count(), 0);
  EXPECT_EQ(unwrap(genuine), bytes("genuine"));
}

TEST_F(LocalDeliveryPayload, AHashThatCannotBeComputedIsAFailure) {
  // The payload key is sealed for class A, which still works, so the failure comes from the hash
  // step alone.
  keys->classD = nullptr;
  int64_t error = 0;
  EXPECT_FALSE(unwrap(watchSends(bytes("x")), &error));
  EXPECT_EQ(error, 200);
}

TEST_F(LocalDeliveryPayload, MissingKeysAndAFailedKeyProtection) {
  int64_t error = 0;
  // A record key that is present but cannot be read as an identity gives no result and leaves the
  // error at 0.
  pairing->classAKey = bytes("not a public identity");
  EXPECT_FALSE(wrap(bytes("x"), &error));
  EXPECT_EQ(error, 0);
  // Put back so that the next failure is due to this device's identity and not the watch's key.
  pairing->classAKey = publicDataOf(watch);

  keys->classA = nullptr;
  EXPECT_FALSE(wrap(bytes("x"), &error));
  EXPECT_EQ(error, 0);
  EXPECT_TRUE(log->containsText("Unable to fetch full identify for data protection class ClassA"));

  keys->classA = newIdentity(CRNProtClass::A);
  // The identity can be fetched but no longer sign, so the failure moves from the lookup, which
  // reports 0, to the protection of the key, which reports 201.
  ASSERT_TRUE(CRNFIPurgeFromKeychain(keys->classA, nullptr));
  EXPECT_FALSE(wrap(bytes("x"), &error));
  EXPECT_EQ(error, 201);
}

TEST_F(LocalDeliveryPayload, KeysAreAvailableWithARecordKeyAndAnIdentityOfTheClass) {
  struct Case {
    const char* name;
    bool record;
    bool recordKey;
    bool classIdentity;
    bool available;
  };
  // Each unavailable row takes away exactly one condition, which shows that all three are needed.
  const Case cases[] = {
      {"both", true, true, true, true},
      {"no paired record", false, true, true, false},
      {"no class A key", true, false, true, false},
      {"class locked", true, true, false, false},
  };
  for (const Case& test : cases) {
    // Every row sets all three conditions, so none carries over from the row before.
    pairing->hasRecord = test.record;
    pairing->classAKey = test.recordKey ? std::optional<Data>(publicDataOf(watch)) : std::nullopt;
    keys->classA = test.classIdentity ? newIdentity(CRNProtClass::A) : nullptr;
    EXPECT_EQ(helpers->areDataProtectionKeysAvailableForServiceWithDataProtectionClassFromDevice(kMessaging, 1, kWatch),
              test.available)
        << test.name;
  }
  EXPECT_FALSE(helpers->areDataProtectionKeysAvailableForServiceWithDataProtectionClassFromDevice(kMessaging, 1,
                                                                                                  "no-such-device"));
}

}  // namespace
}  // namespace hvx::schemes_test
