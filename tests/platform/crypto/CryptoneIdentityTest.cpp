/*
 * Checks the life of a device identity through its C-style functions: creation, serialization,
 * strict parsing, public copies, class changes and purge. The fixture makes a new class D identity
 * for each test and keeps its serialized bytes, which the parsing tests damage in copies to see
 * which error code comes back. Failures are expected to report a code through the optional error
 * argument and to leave output buffers alone. A last test, outside the fixture, compares the
 * exported symbol table with the functions themselves.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "platform/crypto/Cryptone.h"
#include "platform/crypto/CryptoneSymbols.h"
#include "platform/crypto/Curve25519Keys.h"
#include "platform/crypto/Hex.h"
#include "platform/crypto/KeyAgreement.h"
#include "platform/crypto/PublicKeySignature.h"
#include "tests/platform/crypto/TestBytes.h"

namespace {

using hvx::crypto::vectors::bytesOf;
using hvx::crypto::vectors::fromHex;
using Bytes = std::vector<uint8_t>;

// Uses EXPECT because a function that returns a value cannot use ASSERT. After a failure the test
// is marked failed but carries on with whatever was written.
Bytes serialize(const std::shared_ptr<CRNFullIdentity>& identity) {
  Bytes out;
  CRNError error;
  EXPECT_TRUE(CRNFIAppendSerialization(identity, out, &error)) << error.description();
  return out;
}

// Goes through the public copy, so it works only while the identity is not purged. After a purge
// the copy is null and the append fails.
Bytes publicData(const std::shared_ptr<CRNFullIdentity>& identity) {
  Bytes out;
  EXPECT_TRUE(CRNPIAppendSerialization(CRNPublicIdentityCopyFromPrivate(identity, nullptr), out, nullptr));
  return out;
}

// Gives each test its own identity, so a test may purge it or change its class without affecting
// the next one.
class CryptoneIdentity : public ::testing::Test {
 protected:
  void SetUp() override {
    CRNError error;
    identity = CRNFullIdentityCreateWithProtClass(CRNProtClass::D, &error);
    ASSERT_TRUE(identity) << error.description();
    stored = serialize(identity);
    // 8 header bytes, then two keys of 32 bytes, each behind a 2-byte length: 8 + 34 + 34 = 76.
    // The offsets used in the tests below rely on this size, and a fatal failure here keeps the
    // test body from running.
    ASSERT_EQ(stored.size(), 76u);
  }

  std::shared_ptr<CRNFullIdentity> identity;
  // The bytes as they were at creation. Tests change copies of them, and also use them to rebuild
  // the identity after a purge or class change.
  Bytes stored;
};

TEST_F(CryptoneIdentity, SerializationRoundTripsForEveryClass) {
  // These are the accepted classes. The parsing test below shows that a class byte of 'B' is
  // refused.
  for (CRNProtClass protClass : {CRNProtClass::A, CRNProtClass::C, CRNProtClass::D}) {
    auto original = CRNFullIdentityCreateWithProtClass(protClass, nullptr);
    ASSERT_TRUE(original);
    Bytes bytes = serialize(original);
    CRNError error;
    auto reloaded = CRNFullIdentityCreateFromData(bytes, &error);
    ASSERT_TRUE(reloaded) << error.description();
    // Byte equality requires serialization to be deterministic: the same keys and class must
    // always give the same bytes.
    EXPECT_EQ(serialize(reloaded), bytes);
    EXPECT_EQ(CRNFICopyProtClass(reloaded, nullptr), protClass);
    EXPECT_EQ(publicData(reloaded), publicData(original));
  }
}

TEST_F(CryptoneIdentity, SerializationFollowsTheDocumentedLayout) {
  // Four magic bytes, version 1, suite 1, the class letter (0x44 is 'D'), a reserved zero, then
  // the signing key length with its high byte first: 0x0020 is 32.
  EXPECT_EQ(Bytes(stored.begin(), stored.begin() + 10), fromHex("43524e46 01 01 44 00 0020"));
  // The seed fills offsets 10 to 41, so the second length sits at 42 and the scalar starts at 44.
  EXPECT_EQ(Bytes(stored.begin() + 42, stored.begin() + 44), fromHex("0020"));
  Bytes pub = publicData(identity);
  // Version and suite take 2 bytes and the two public keys 32 each, which makes 66. There are no
  // length fields in this form.
  ASSERT_EQ(pub.size(), 66u);
  EXPECT_EQ(Bytes(pub.begin(), pub.begin() + 2), fromHex("0101"));
  // The seed at offset 10 and the scalar at offset 44 give the public keys at offsets 2 and 34.
  auto seed = hvx::crypto::curvePrivateKeyFromBytes(hvx::crypto::CurveKeyType::ed25519,
                                                    Bytes(stored.begin() + 10, stored.begin() + 42));
  auto scalar = hvx::crypto::curvePrivateKeyFromBytes(hvx::crypto::CurveKeyType::x25519,
                                                      Bytes(stored.begin() + 44, stored.end()));
  ASSERT_TRUE(seed && scalar);
  // Deriving the public halves from the stored private bytes proves that the offsets hold the real
  // keys in the right order. Swapped fields would still have the right length but fail here.
  EXPECT_EQ(hvx::crypto::rawPublicKeyBytes(*seed).value(), Bytes(pub.begin() + 2, pub.begin() + 34));
  EXPECT_EQ(hvx::crypto::rawPublicKeyBytes(*scalar).value(), Bytes(pub.begin() + 34, pub.end()));
}

TEST_F(CryptoneIdentity, PublicDataRoundTripsAndMatchesTheFullIdentity) {
  Bytes pub = publicData(identity);
  CRNError error;
  auto peer = CRNPublicIdentityCreateFromData(pub, &error);
  ASSERT_TRUE(peer) << error.description();
  Bytes again;
  ASSERT_TRUE(CRNPIAppendSerialization(peer, again, nullptr));
  EXPECT_EQ(again, pub);
  // Compares against a newly made copy, so equality has to rest on the contents and not on being
  // the same object.
  EXPECT_TRUE(peer->isEqual(*CRNPublicIdentityCopyFromPrivate(identity, nullptr)));

  // What the full identity signs, the rebuilt public identity verifies; and two devices agree
  // on one secret from either side.
  auto state = identity->state(nullptr);
  ASSERT_TRUE(state);
  const Bytes message = bytesOf("to the peer");
  auto signature = hvx::crypto::signMessage(state->signingKey, hvx::crypto::SignatureDigest::none, message);
  ASSERT_TRUE(signature);
  EXPECT_TRUE(hvx::crypto::verifyMessageSignature(peer->signingKey(), hvx::crypto::SignatureDigest::none, message,
                                                  *signature));
  auto other = CRNFullIdentityCreateWithProtClass(CRNProtClass::C, nullptr);
  auto otherPublic = CRNPublicIdentityCreateFromData(publicData(other), nullptr);
  ASSERT_TRUE(other && otherPublic);
  // X25519 gives the same secret from either side: our private key with their public key, and
  // their private key with ours. The peer objects were both rebuilt from bytes, so this also shows
  // that the agreement keys survived the trip.
  auto ours = hvx::crypto::x25519SharedSecret(state->agreementKey, otherPublic->agreementKey());
  auto theirs = hvx::crypto::x25519SharedSecret(other->state(nullptr)->agreementKey, peer->agreementKey());
  ASSERT_TRUE(ours && theirs);
  EXPECT_EQ(*ours, *theirs);
}

TEST_F(CryptoneIdentity, FreshIdentitiesHaveFreshKeys) {
  auto second = CRNFullIdentityCreateWithProtClass(CRNProtClass::D, nullptr);
  ASSERT_TRUE(second);
  // Checked on the public data as well as the stored bytes, because public data carries no class
  // and can differ only through the keys.
  EXPECT_NE(publicData(second), publicData(identity));
  EXPECT_NE(serialize(second), stored);
}

// One parsing case: a label for failure output, an edit applied to a copy of well-formed bytes,
// and the error code the parser must then report.
struct MalformedCase {
  const char* name;
  std::function<void(Bytes&)> change;
  int64_t code;
};

TEST_F(CryptoneIdentity, StrictParsingRefusesMalformedFullIdentities) {
  // The expected codes also fix the order of checks. With version 2 and an extra byte the answer
  // is still unsupported format, so the version is judged before the total length. The length
  // cases keep 76 bytes and change only the field: setting byte 8 to 1 turns 0x0020 into 0x0120,
  // which is 288. All-zero keys have a correct layout and get the separate invalid key code.
  const MalformedCase cases[] = {
      {"empty", [](Bytes& b) { b.clear(); }, kCRNErrorMalformedData},
      {"magic_only", [](Bytes& b) { b.resize(4); }, kCRNErrorMalformedData},
      {"header_only", [](Bytes& b) { b.resize(8); }, kCRNErrorMalformedData},
      {"truncated_by_one", [](Bytes& b) { b.pop_back(); }, kCRNErrorMalformedData},
      {"extended_by_one", [](Bytes& b) { b.push_back(0); }, kCRNErrorMalformedData},
      {"twice", [](Bytes& b) { b.insert(b.end(), b.begin(), b.end()); }, kCRNErrorMalformedData},
      {"wrong_magic", [](Bytes& b) { b[3] = 'G'; }, kCRNErrorMalformedData},
      {"public_data_given", [](Bytes& b) { b = Bytes(66, 0x01); }, kCRNErrorMalformedData},
      {"version_0", [](Bytes& b) { b[4] = 0; }, kCRNErrorUnsupportedFormat},
      {"version_2", [](Bytes& b) { b[4] = 2; }, kCRNErrorUnsupportedFormat},
      {"version_2_longer", [](Bytes& b) { b[4] = 2; b.push_back(0); }, kCRNErrorUnsupportedFormat},
      {"suite_0", [](Bytes& b) { b[5] = 0; }, kCRNErrorUnsupportedFormat},
      {"suite_2", [](Bytes& b) { b[5] = 2; }, kCRNErrorUnsupportedFormat},
      {"class_B", [](Bytes& b) { b[6] = 'B'; }, kCRNErrorMalformedData},
      {"class_lower_case", [](Bytes& b) { b[6] = 'd'; }, kCRNErrorMalformedData},
      {"class_number", [](Bytes& b) { b[6] = 2; }, kCRNErrorMalformedData},
      {"reserved_set", [](Bytes& b) { b[7] = 1; }, kCRNErrorMalformedData},
      {"signing_length_31", [](Bytes& b) { b[9] = 31; }, kCRNErrorMalformedData},
      {"signing_length_33", [](Bytes& b) { b[9] = 33; }, kCRNErrorMalformedData},
      {"signing_length_high_byte", [](Bytes& b) { b[8] = 1; }, kCRNErrorMalformedData},
      {"agreement_length_0", [](Bytes& b) { b[43] = 0; }, kCRNErrorMalformedData},
      {"zero_signing_seed", [](Bytes& b) { std::fill(b.begin() + 10, b.begin() + 42, 0); }, kCRNErrorInvalidKey},
      {"zero_agreement_key", [](Bytes& b) { std::fill(b.begin() + 44, b.end(), 0); }, kCRNErrorInvalidKey},
  };
  for (const MalformedCase& c : cases) {
    // A fresh copy for each case, so one edit never carries over into the next.
    Bytes bytes = stored;
    c.change(bytes);
    CRNError error;
    EXPECT_EQ(CRNFullIdentityCreateFromData(bytes, &error), nullptr) << c.name;
    EXPECT_EQ(error.code, c.code) << c.name << ": " << error.description();
    EXPECT_FALSE(error.message.empty()) << c.name;
    // The error argument is optional, so the same refusal must work when there is nowhere to write
    // the reason.
    EXPECT_EQ(CRNFullIdentityCreateFromData(bytes, nullptr), nullptr) << c.name << " without an error out";
  }
}

TEST_F(CryptoneIdentity, StrictParsingRefusesMalformedPublicData) {
  const Bytes good = publicData(identity);
  const Bytes zeroKey(32, 0);
  // A low-order point makes X25519 give an all-zero secret whatever the private key is, so such a
  // key must be refused even though it is not zero itself.
  const Bytes lowOrderX = fromHex("e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800");
  const Bytes smallOrderEd = fromHex("c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa");
  // Builds an edit that overwrites the key at an offset, 2 for signing or 34 for agreement, and
  // keeps the length at 66. The inner lambda captures by value because it outlives the parameters.
  auto replace = [](size_t offset, Bytes key) {
    return [offset, key](Bytes& b) { std::copy(key.begin(), key.end(), b.begin() + static_cast<long>(offset)); };
  };
  // A full identity is refused as an unsupported format, not as malformed: its first byte, 0x43,
  // is read as the version before its length of 76 is judged.
  const MalformedCase cases[] = {
      {"empty", [](Bytes& b) { b.clear(); }, kCRNErrorMalformedData},
      {"one_byte", [](Bytes& b) { b.resize(1); }, kCRNErrorMalformedData},
      {"truncated_by_one", [](Bytes& b) { b.pop_back(); }, kCRNErrorMalformedData},
      {"extended_by_one", [](Bytes& b) { b.push_back(0); }, kCRNErrorMalformedData},
      {"version_2", [](Bytes& b) { b[0] = 2; }, kCRNErrorUnsupportedFormat},
      {"suite_0", [](Bytes& b) { b[1] = 0; }, kCRNErrorUnsupportedFormat},
      {"full_identity_given", [&](Bytes& b) { b = stored; }, kCRNErrorUnsupportedFormat},
      {"zero_signing_key", replace(2, zeroKey), kCRNErrorInvalidKey},
      {"zero_agreement_key", replace(34, zeroKey), kCRNErrorInvalidKey},
      {"low_order_agreement_key", replace(34, lowOrderX), kCRNErrorInvalidKey},
      {"small_order_signing_key", replace(2, smallOrderEd), kCRNErrorInvalidKey},
  };
  for (const MalformedCase& c : cases) {
    // Starts again from the well-formed bytes, so each refusal has a single cause.
    Bytes bytes = good;
    c.change(bytes);
    CRNError error;
    EXPECT_EQ(CRNPublicIdentityCreateFromData(bytes, &error), nullptr) << c.name;
    EXPECT_EQ(error.code, c.code) << c.name << ": " << error.description();
  }
}

TEST_F(CryptoneIdentity, AppendKeepsWhatTheBufferHeldAndFailureLeavesItAlone) {
  Bytes buffer = {0xAA, 0xBB};
  ASSERT_TRUE(CRNFIAppendSerialization(identity, buffer, nullptr));
  // Serialization appends, so bytes already in the buffer must stay in front. Callers can build a
  // larger message in one buffer.
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 2), (Bytes{0xAA, 0xBB}));
  EXPECT_EQ(Bytes(buffer.begin() + 2, buffer.end()), stored);

  Bytes untouched = {0x01};
  CRNError error;
  EXPECT_FALSE(CRNFIAppendSerialization(nullptr, untouched, &error));
  EXPECT_EQ(error.code, kCRNErrorParam);
  EXPECT_FALSE(CRNPIAppendSerialization(nullptr, untouched, &error));
  // Compared after both refused calls, so neither may have appended to or cleared the buffer.
  EXPECT_EQ(untouched, Bytes{0x01});
}

TEST_F(CryptoneIdentity, NullIdentitiesAreRefusedWithAParameterError) {
  CRNError error;
  EXPECT_EQ(CRNPublicIdentityCopyFromPrivate(nullptr, &error), nullptr);
  EXPECT_EQ(error.code, kCRNErrorParam);
  // Resetting the error before each call keeps a code left by the previous one from satisfying the
  // next check.
  error = {};
  EXPECT_FALSE(CRNFIPurgeFromKeychain(nullptr, &error));
  EXPECT_EQ(error.code, kCRNErrorParam);
  error = {};
  EXPECT_EQ(CRNFICopyProtClass(nullptr, &error), std::nullopt);
  EXPECT_EQ(error.code, kCRNErrorParam);
  error = {};
  EXPECT_FALSE(CRNFIUpdateProtClass(nullptr, CRNProtClass::A, &error));
  EXPECT_EQ(error.code, kCRNErrorParam);
}

TEST_F(CryptoneIdentity, PurgedIdentityRefusesEveryOperation) {
  auto publicBefore = CRNPublicIdentityCopyFromPrivate(identity, nullptr);
  // Takes the private keys while they are still available. The end of this test signs with them
  // after the purge.
  auto keysBefore = identity->state(nullptr);
  ASSERT_TRUE(publicBefore && keysBefore);

  CRNError error;
  ASSERT_TRUE(CRNFIPurgeFromKeychain(identity, &error));
  EXPECT_TRUE(identity->isPurged());

  Bytes buffer;
  error = {};
  EXPECT_FALSE(CRNFIAppendSerialization(identity, buffer, &error));
  EXPECT_EQ(error.code, kCRNErrorInvalidItemRef);
  // The refused append must not leave part of a serialization behind.
  EXPECT_TRUE(buffer.empty());
  error = {};
  EXPECT_EQ(CRNPublicIdentityCopyFromPrivate(identity, &error), nullptr);
  EXPECT_EQ(error.code, kCRNErrorInvalidItemRef);
  error = {};
  EXPECT_EQ(CRNFICopyProtClass(identity, &error), std::nullopt);
  EXPECT_EQ(error.code, kCRNErrorInvalidItemRef);
  error = {};
  EXPECT_FALSE(CRNFIUpdateProtClass(identity, CRNProtClass::A, &error));
  EXPECT_EQ(error.code, kCRNErrorInvalidItemRef);
  EXPECT_TRUE(CRNFIPurgeFromKeychain(identity, nullptr)) << "purging twice is not an error";
  EXPECT_NE(identity->description().find("purged"), std::string::npos);

  // What callers took before the purge stays usable: the purge freed nothing under them.
  Bytes pub;
  // The public identity was copied before the purge, so it still serializes to its full 66 bytes.
  EXPECT_TRUE(CRNPIAppendSerialization(publicBefore, pub, nullptr));
  EXPECT_EQ(pub.size(), 66u);
  const Bytes message = bytesOf("signed after the purge");
  auto signature = hvx::crypto::signMessage(keysBefore->signingKey, hvx::crypto::SignatureDigest::none, message);
  ASSERT_TRUE(signature);
  EXPECT_TRUE(hvx::crypto::verifyMessageSignature(publicBefore->signingKey(), hvx::crypto::SignatureDigest::none,
                                                  message, *signature));
  // The stored bytes still rebuild the identity: purge forgets the keys in memory only.
  EXPECT_NE(CRNFullIdentityCreateFromData(stored, nullptr), nullptr);
}

TEST_F(CryptoneIdentity, ProtectionClassIsReadUpdatedAndStored) {
  EXPECT_EQ(CRNFICopyProtClass(identity, nullptr), CRNProtClass::D);
  ASSERT_TRUE(CRNFIUpdateProtClass(identity, CRNProtClass::A, nullptr));
  EXPECT_EQ(CRNFICopyProtClass(identity, nullptr), CRNProtClass::A);
  Bytes updated = serialize(identity);
  // Offset 6 is the class byte, so the new class reaches the stored form and survives a reload.
  EXPECT_EQ(updated[6], 'A');
  EXPECT_EQ(CRNFICopyProtClass(CRNFullIdentityCreateFromData(updated, nullptr), nullptr), CRNProtClass::A);
  // The original bytes still say class D but hold the same keys, so equal public data shows that
  // the update touched only the class.
  EXPECT_EQ(publicData(identity), publicData(CRNFullIdentityCreateFromData(stored, nullptr))) << "keys unchanged";

  // A cast can put a value in the enum that names no class, so the functions have to check it
  // themselves.
  const auto unknown = static_cast<CRNProtClass>(0x42);
  CRNError error;
  EXPECT_FALSE(CRNFIUpdateProtClass(identity, unknown, &error));
  EXPECT_EQ(error.code, kCRNErrorParam);
  EXPECT_EQ(CRNFICopyProtClass(identity, nullptr), CRNProtClass::A) << "a refused update changes nothing";
  error = {};
  EXPECT_EQ(CRNFullIdentityCreateWithProtClass(unknown, &error), nullptr);
  EXPECT_EQ(error.code, kCRNErrorParam);
}

TEST_F(CryptoneIdentity, DescriptionsCarryNoPrivateMaterial) {
  const std::string text = identity->description() + CRNPublicIdentityCopyFromPrivate(identity, nullptr)->description();
  const std::string seedHex = hvx::crypto::hexString(Bytes(stored.begin() + 10, stored.begin() + 42));
  const std::string scalarHex = hvx::crypto::hexString(Bytes(stored.begin() + 44, stored.end()));
  // Searches for just the first 8 hex digits, 4 bytes of the key, so a shortened dump of the key
  // would be caught too.
  EXPECT_EQ(text.find(seedHex.substr(0, 8)), std::string::npos);
  EXPECT_EQ(text.find(scalarHex.substr(0, 8)), std::string::npos);
  EXPECT_NE(identity->description().find("class D"), std::string::npos);
}

TEST(CryptoneSymbols, EveryExportedNameOnceAndCallable) {
  // Function pointers of different types are cast to one common type so they can share a table.
  // Such a pointer may be stored and compared, but must be cast back to its real type before it is
  // called.
  const std::pair<const char*, void (*)()> expected[] = {
      {"CRNFullIdentityCreateWithProtClass", reinterpret_cast<void (*)()>(&CRNFullIdentityCreateWithProtClass)},
      {"CRNFullIdentityCreateFromData", reinterpret_cast<void (*)()>(&CRNFullIdentityCreateFromData)},
      {"CRNFIAppendSerialization", reinterpret_cast<void (*)()>(&CRNFIAppendSerialization)},
      {"CRNPublicIdentityCopyFromPrivate", reinterpret_cast<void (*)()>(&CRNPublicIdentityCopyFromPrivate)},
      {"CRNPIAppendSerialization", reinterpret_cast<void (*)()>(&CRNPIAppendSerialization)},
      {"CRNPublicIdentityCreateFromData", reinterpret_cast<void (*)()>(&CRNPublicIdentityCreateFromData)},
      {"CRNFIPurgeFromKeychain", reinterpret_cast<void (*)()>(&CRNFIPurgeFromKeychain)},
      {"CRNFICopyProtClass", reinterpret_cast<void (*)()>(&CRNFICopyProtClass)},
      {"CRNFIUpdateProtClass", reinterpret_cast<void (*)()>(&CRNFIUpdateProtClass)},
      {"CRNSignAndProtectMessage", reinterpret_cast<void (*)()>(&CRNSignAndProtectMessage)},
      {"CRNVerifyAndExposeMessage", reinterpret_cast<void (*)()>(&CRNVerifyAndExposeMessage)},
      {"CRNCopyProtectedMsgHash", reinterpret_cast<void (*)()>(&CRNCopyProtectedMsgHash)},
      {"CRNFullIdentityCreateOTRSessionWithFlags", reinterpret_cast<void (*)()>(&CRNFullIdentityCreateOTRSessionWithFlags)},
      {"CRNOTRSessionCreateFromData", reinterpret_cast<void (*)()>(&CRNOTRSessionCreateFromData)},
      {"CRNOTRSAppendSerialization", reinterpret_cast<void (*)()>(&CRNOTRSAppendSerialization)},
      {"CRNOTRSAppendStartPacket", reinterpret_cast<void (*)()>(&CRNOTRSAppendStartPacket)},
      {"CRNOTRSAppendRestartPacket", reinterpret_cast<void (*)()>(&CRNOTRSAppendRestartPacket)},
      {"CRNOTRSProcessPacket", reinterpret_cast<void (*)()>(&CRNOTRSProcessPacket)},
      {"CRNOTRSGetIsReadyForMessages", reinterpret_cast<void (*)()>(&CRNOTRSGetIsReadyForMessages)},
      {"CRNOTRSSignAndProtectMessage", reinterpret_cast<void (*)()>(&CRNOTRSSignAndProtectMessage)},
      {"CRNOTRSVerifyAndExposeMessage", reinterpret_cast<void (*)()>(&CRNOTRSVerifyAndExposeMessage)},
  };
  std::set<std::string> names;
  for (const CryptoneSymbol& symbol : CryptoneExportedSymbols()) names.insert(symbol.name);
  // A set drops repeats, so a smaller set than the table means that a name is listed twice.
  EXPECT_EQ(names.size(), CryptoneExportedSymbols().size()) << "a name is listed twice";
  for (const auto& [name, function] : expected) {
    const CryptoneSymbol* found = nullptr;
    for (const CryptoneSymbol& symbol : CryptoneExportedSymbols()) {
      // Compared as strings, because comparing the char pointers would compare addresses.
      if (std::string(symbol.name) == name) found = &symbol;
    }
    // Fatal, because the next line dereferences the pointer.
    ASSERT_NE(found, nullptr) << name;
    EXPECT_EQ(found->function, function) << name;
  }
  // With no duplicates and every expected name found, equal sizes mean the table holds these 21
  // names and nothing else.
  EXPECT_EQ(CryptoneExportedSymbols().size(), std::size(expected));

  // Cast back the way the daemon will, and use it.
  auto create = reinterpret_cast<CRNFullIdentityCreateWithProtClassFunction>(CryptoneExportedSymbols()[0].function);
  // The cast above takes entry 0 without looking at its name, so
  // CRNFullIdentityCreateWithProtClass must stay first in the table. A different function there
  // would be called through the wrong type, which is undefined behaviour.
  auto made = create(CRNProtClass::C, nullptr);
  ASSERT_TRUE(made);
  EXPECT_EQ(CRNFICopyProtClass(made, nullptr), CRNProtClass::C);
}

}  // namespace
