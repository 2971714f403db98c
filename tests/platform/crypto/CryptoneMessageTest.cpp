/*
 * Tests sealing a payload from one identity to another and opening it again, including what must
 * be refused. The fixture supplies three identities and two helpers: protect seals, and openCode
 * opens and turns the outcome into an error code that tests compare. One test rebuilds the message
 * format by hand from the key agreement, HKDF and AES-GCM primitives, to show that a signature
 * made for one recipient does not hold for another. The remaining tests cover purged and null
 * identities and the per-device message hash.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/crypto/AesGcm.h"
#include "platform/crypto/Cryptone.h"
#include "platform/crypto/Curve25519Keys.h"
#include "platform/crypto/Hkdf.h"
#include "platform/crypto/KeyAgreement.h"
#include "platform/crypto/ProtectedMessageFormat.h"
#include "tests/platform/crypto/TestBytes.h"

namespace {

using hvx::crypto::vectors::bytesOf;
using Bytes = std::vector<uint8_t>;

std::shared_ptr<CRNFullIdentity> newIdentity() {
  auto identity = CRNFullIdentityCreateWithProtClass(CRNProtClass::D, nullptr);
  EXPECT_TRUE(identity);
  return identity;
}

// Returns null once the identity is purged, so tests that purge must take the public half of an
// identity that is still alive.
std::shared_ptr<CRNPublicIdentity> publicOf(const std::shared_ptr<CRNFullIdentity>& identity) {
  return CRNPublicIdentityCopyFromPrivate(identity, nullptr);
}

// Two devices, A and B, and a third, C, that takes no part.
class CryptoneMessage : public ::testing::Test {
 protected:
  Bytes protect(const Bytes& payload, const std::shared_ptr<CRNFullIdentity>& from,
                const std::shared_ptr<CRNFullIdentity>& to) {
    Bytes out;
    CRNError error;
    EXPECT_TRUE(CRNSignAndProtectMessage(payload, from, publicOf(to), out, &error)) << error.description();
    return out;
  }

  // The error code of opening `message` as `to` from `from`; 0 when it opens to `payload`.
  int64_t openCode(const Bytes& message, const std::shared_ptr<CRNFullIdentity>& from,
                   const std::shared_ptr<CRNFullIdentity>& to, const Bytes& payload) {
    // The marker byte tests both outcomes: a failure must leave it alone, and a success must
    // append the payload after it.
    Bytes out = {0xee};
    CRNError error;
    if (!CRNVerifyAndExposeMessage(message, publicOf(from), to, out, &error)) {
      EXPECT_EQ(out, Bytes{0xee}) << "a failed open touched its output";
      return error.code;
    }
    EXPECT_EQ(Bytes(out.begin() + 1, out.end()), payload);
    return 0;
  }

  // GoogleTest builds a new fixture object for each test, so these identities are new every time
  // and a purge does not spread to other tests.
  std::shared_ptr<CRNFullIdentity> a = newIdentity();
  std::shared_ptr<CRNFullIdentity> b = newIdentity();
  std::shared_ptr<CRNFullIdentity> c = newIdentity();
};

TEST_F(CryptoneMessage, WhatASealsForBOpensWithBsIdentityAsFromA) {
  // Covers an empty payload and one of 70000 bytes, which is more than a 16-bit length could hold.
  for (size_t size : {size_t{0}, size_t{1}, size_t{256}, size_t{70000}}) {
    Bytes payload(size);
    // The low byte of i * 7 gives a varied pattern, for example 37 * 7 = 259 is stored as 3, so
    // misplaced bytes would show.
    for (size_t i = 0; i < size; ++i) payload[i] = static_cast<uint8_t>(i * 7);
    Bytes message = protect(payload, a, b);
    EXPECT_EQ(message.size(), payload.size() + hvx::crypto::kProtectedMessageOverhead);
    EXPECT_EQ(openCode(message, a, b, payload), 0) << size;
  }
}

TEST_F(CryptoneMessage, SealingTwiceGivesDifferentBytesThatBothOpen) {
  Bytes payload = bytesOf("same payload");
  Bytes first = protect(payload, a, b);
  Bytes second = protect(payload, a, b);
  EXPECT_NE(first, second);
  EXPECT_EQ(openCode(first, a, b, payload), 0);
  EXPECT_EQ(openCode(second, a, b, payload), 0);
}

TEST_F(CryptoneMessage, AnyChangedByteFailsToOpen) {
  Bytes payload = bytesOf("a payload of some length");
  const Bytes message = protect(payload, a, b);
  for (size_t i = 0; i < message.size(); ++i) {
    Bytes changed = message;
    changed[i] ^= 0x01;
    // Only a nonzero code is required, because the reason depends on where the change falls. Byte
    // 0 goes from 1 to 0 and spoils the version, while later bytes reach the key, the nonce or the
    // sealed part.
    EXPECT_NE(openCode(changed, a, b, payload), 0) << "byte " << i;
  }
}

TEST_F(CryptoneMessage, RefusalsCarryTheirReason) {
  Bytes payload = bytesOf("hello");
  const Bytes message = protect(payload, a, b);
  Bytes otherVersion = message;
  otherVersion[0] = 0x02;
  Bytes zeroEphemeral = message;
  // The sender's ephemeral public key takes bytes 2 to 33, after version and suite.
  std::fill(zeroEphemeral.begin() + 2, zeroEphemeral.begin() + 34, uint8_t{0});
  struct Case {
    const char* name;
    Bytes bytes;
    std::shared_ptr<CRNFullIdentity> from;
    std::shared_ptr<CRNFullIdentity> to;
    int64_t code;
  };
  // A wrong recipient derives a different key, so decryption itself fails. A wrong claimed sender
  // plays no part in decryption: B opens the message and then finds that the sender inside is
  // someone else, which has its own code.
  const Case cases[] = {
      {"another recipient", message, a, c, kCRNErrorAuthFailed},
      {"another claimed sender", message, c, b, kCRNErrorWrongSender},
      {"truncated", Bytes(message.begin(), message.begin() + 157), a, b, kCRNErrorMalformedData},
      {"empty", Bytes{}, a, b, kCRNErrorMalformedData},
      {"other version", otherVersion, a, b, kCRNErrorUnsupportedFormat},
      {"low-order ephemeral key", zeroEphemeral, a, b, kCRNErrorInvalidKey},
  };
  for (const Case& test : cases) {
    EXPECT_EQ(openCode(test.bytes, test.from, test.to, payload), test.code) << test.name;
  }
}

TEST_F(CryptoneMessage, ASignedPayloadCannotBeResealedForAnotherRecipient) {
  // C opens what A sealed for it and seals A's fingerprint, signature and payload again for B,
  // with the same ephemeral key layout: B finds A's fingerprint, but A signed for C.
  namespace crypto = hvx::crypto;
  Bytes payload = bytesOf("for C only");
  Bytes toC = protect(payload, a, c);
  auto cState = c->state(nullptr);
  ASSERT_TRUE(cState);
  const crypto::ByteView view(toC);
  auto ephemeralC = crypto::curvePublicKeyFromBytes(crypto::CurveKeyType::x25519, view.subspan(2, 32));
  // C's private agreement key with the ephemeral public key from the message gives the secret that
  // A reached from the other side.
  auto secretC = crypto::x25519SharedSecret(cState->agreementKey, *ephemeralC);
  Bytes saltC(view.begin() + 2, view.begin() + 34);
  saltC.insert(saltC.end(), publicOf(c)->publicData().begin() + 34, publicOf(c)->publicData().end());
  // The label and the 32-byte length must match what the library uses, or the open below fails.
  auto keyC = crypto::hkdfSHA256(*secretC, saltC, bytesOf("CRN1/protect"), 32);
  Bytes aadC = {1, 1};
  aadC.insert(aadC.end(), view.begin() + 2, view.begin() + 34);
  aadC.insert(aadC.end(), publicOf(c)->fingerprint().begin(), publicOf(c)->fingerprint().end());
  // The ephemeral key ends at 2 + 32 = 34 and the 12-byte nonce at 46. The rest is ciphertext with
  // its tag.
  auto inner = crypto::aesGCMOpen(*keyC, view.subspan(34, 12), aadC, view.subspan(46));
  // Opening proves that the derivation done here by hand matches the library. Without that, the
  // refusal at the end could come from a mistake in this test.
  ASSERT_TRUE(inner);

  // C never learns the private half of A's ephemeral key, so sealing for B needs a new pair.
  auto ephemeral = crypto::generateCurveKey(crypto::CurveKeyType::x25519);
  Bytes ephemeralPublic = *crypto::rawPublicKeyBytes(*ephemeral);
  auto secretB = crypto::x25519SharedSecret(*ephemeral, publicOf(b)->agreementKey());
  Bytes saltB = ephemeralPublic;
  saltB.insert(saltB.end(), publicOf(b)->publicData().begin() + 34, publicOf(b)->publicData().end());
  auto keyB = crypto::hkdfSHA256(*secretB, saltB, bytesOf("CRN1/protect"), 32);
  Bytes aadB = {1, 1};
  aadB.insert(aadB.end(), ephemeralPublic.begin(), ephemeralPublic.end());
  aadB.insert(aadB.end(), publicOf(b)->fingerprint().begin(), publicOf(b)->fingerprint().end());
  // A fixed nonce will do because the key comes from a new ephemeral pair and seals just one
  // message.
  Bytes nonce(12, 7);
  auto sealed = crypto::aesGCMSeal(*keyB, nonce, aadB, *inner);
  Bytes forged = {1, 1};
  forged.insert(forged.end(), ephemeralPublic.begin(), ephemeralPublic.end());
  forged.insert(forged.end(), nonce.begin(), nonce.end());
  forged.insert(forged.end(), sealed->begin(), sealed->end());
  // The code shows how far B got: decryption and the sender's fingerprint passed, and only the
  // signature failed. So the signature has to depend on the recipient as well as the payload.
  EXPECT_EQ(openCode(forged, a, b, payload), kCRNErrorBadSignature);
}

TEST_F(CryptoneMessage, APurgedIdentityFailsEveryOperationWithInvalidItemRef) {
  Bytes payload = bytesOf("before the purge");
  Bytes message = protect(payload, a, b);
  ASSERT_TRUE(CRNFIPurgeFromKeychain(a, nullptr));
  ASSERT_TRUE(CRNFIPurgeFromKeychain(b, nullptr));
  Bytes out;
  CRNError error;
  EXPECT_FALSE(CRNSignAndProtectMessage(payload, a, publicOf(c), out, &error));
  EXPECT_EQ(error.code, kCRNErrorInvalidItemRef);
  error = {};
  // Despite its name this holds C's public half. Both A and B are purged, so their public copies
  // would be null and the call would test a missing argument instead. C did not send this message,
  // yet the purged recipient is what gets reported.
  auto bPublic = publicOf(c);
  EXPECT_FALSE(CRNVerifyAndExposeMessage(message, bPublic, b, out, &error));
  EXPECT_EQ(error.code, kCRNErrorInvalidItemRef);
  error = {};
  EXPECT_FALSE(CRNCopyProtectedMsgHash(message, b, &error));
  EXPECT_EQ(error.code, kCRNErrorInvalidItemRef);
  // The refused seal and the refused open share this buffer, and neither may write to it.
  EXPECT_TRUE(out.empty());
}

TEST_F(CryptoneMessage, NullIdentitiesAreRefused) {
  Bytes out;
  CRNError error;
  EXPECT_FALSE(CRNSignAndProtectMessage(bytesOf("x"), nullptr, publicOf(b), out, &error));
  EXPECT_EQ(error.code, kCRNErrorParam);
  EXPECT_FALSE(CRNSignAndProtectMessage(bytesOf("x"), a, nullptr, out, nullptr));
  EXPECT_FALSE(CRNVerifyAndExposeMessage(protect(bytesOf("x"), a, b), nullptr, b, out, nullptr));
  EXPECT_FALSE(CRNCopyProtectedMsgHash(bytesOf("x"), nullptr, &error));
  EXPECT_EQ(error.code, kCRNErrorParam);
}

TEST_F(CryptoneMessage, AMessagesHashIsStablePerDeviceAndDiffersAcrossMessagesAndDevices) {
  Bytes first = protect(bytesOf("one"), a, b);
  Bytes second = protect(bytesOf("two"), a, b);
  auto hash = CRNCopyProtectedMsgHash(first, b, nullptr);
  ASSERT_TRUE(hash);
  EXPECT_EQ(hash->size(), 32u);
  // Asking again must give the same value, so nothing random or counted may go into the hash.
  EXPECT_EQ(CRNCopyProtectedMsgHash(first, b, nullptr), hash);
  EXPECT_NE(CRNCopyProtectedMsgHash(second, b, nullptr), hash);
  EXPECT_NE(CRNCopyProtectedMsgHash(first, c, nullptr), hash);
  // The same identity reloaded from its serialization hashes alike.
  Bytes stored;
  ASSERT_TRUE(CRNFIAppendSerialization(b, stored, nullptr));
  // The reloaded object shares only its serialized contents with b, so the hash must come from
  // those and not from anything kept in one object.
  EXPECT_EQ(CRNCopyProtectedMsgHash(first, CRNFullIdentityCreateFromData(stored, nullptr), nullptr), hash);
}

}  // namespace
