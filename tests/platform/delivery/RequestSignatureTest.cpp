/*
 * Signs requests with generated keys and self-signed certificates, then hands the resulting
 * headers to the checker and looks at what it accepts and names. The tests share one set of keys,
 * made once for the suite, and one bag key, query and body per fixture. A signature holds only for
 * the same parts, so the refusal tests sign once and then change either the parts or the headers.
 * Each refusal must also come with a reason.
 */
#include "platform/delivery/RequestSignature.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/strings/Base64Data.h"
#include "tests/support/TestCertificates.h"

namespace {

using hvx::delivery::checkRequestSignature;
using hvx::delivery::RequestHeaders;
using hvx::delivery::RequestSignatureCheck;
using hvx::delivery::RequestSigners;
using hvx::delivery::RequestSigningKey;
using hvx::delivery::signRequest;
using hvx::delivery::SignedRequestParts;

// Seconds counted from the start of 2001: 8400 days of 86400 seconds make 725760000. The half
// second shows that fractions survive, and a double holds it exactly.
constexpr double kDate = 725760000.5;  // 2024-01-01 00:00:00.5 UTC

// The keys stand before the certificates because members are initialised in the order of
// declaration and each certificate is made from its key.
struct Keys {
  hvx::crypto::KeyRef push = hvx::test::generateTestKey("ED25519");
  hvx::crypto::KeyRef user1 = hvx::test::generateTestKey("RSA");
  hvx::crypto::KeyRef user2 = hvx::test::generateTestKey("RSA");
  hvx::crypto::KeyRef ec = hvx::test::generateTestKey("EC");
  hvx::Data pushCertificate = hvx::test::selfSignedCertificate(push, "push");
  hvx::Data user1Certificate = hvx::test::selfSignedCertificate(user1, "user 1");
  hvx::Data user2Certificate = hvx::test::selfSignedCertificate(user2, "user 2");
  hvx::Data ecCertificate = hvx::test::selfSignedCertificate(ec, "ec");
};

class RequestSignatureTest : public ::testing::Test {
 protected:
  // Makes the keys once for all tests of the suite; they are only read afterwards, so the tests
  // stay independent. The pointer is null outside the suite's run.
  static void SetUpTestSuite() { keys_ = new Keys(); }
  static void TearDownTestSuite() {
    delete keys_;
    keys_ = nullptr;
  }

  // A push signer, two users and a self signer together. The order of the users matters, since it
  // decides the number in their header names: D:1 gets 1 and the telephone number gets 2. The self
  // signer reuses the first user's key.
  static RequestSigners everySigner() {
    RequestSigners signers;
    signers.pushToken = hvx::Data{1, 2, 3, 4};
    signers.push = RequestSigningKey{keys_->pushCertificate, keys_->push};
    signers.users = {{"D:1", {keys_->user1Certificate, keys_->user1}}, {"P:+15555550100", {keys_->user2Certificate, keys_->user2}}};
    signers.self = hvx::delivery::RequestSelfSigner{"mailto:self@example.com", {keys_->user1Certificate, keys_->user1}};
    return signers;
  }

  // Both signing and checking take their input from here, so a mismatch can come only from a
  // change a test makes on purpose.
  SignedRequestParts parts() const { return {bagKey_, query_, body_}; }

  RequestHeaders sign(const RequestSigners& signers) {
    // A new nonce for each call, though always with the same date, so two results for equal
    // signers still differ.
    std::optional<hvx::Data> nonce = hvx::delivery::makeRequestNonce(kDate);
    EXPECT_TRUE(nonce);
    hvx::delivery::RequestSigningResult result = signRequest(signers, parts(), *nonce);
    EXPECT_TRUE(result.ok()) << result.error;
    return result.headers;
  }

  static Keys* keys_;
  std::string bagKey_ = "id-register";
  std::string query_ = "weight=light";
  hvx::Data body_ = {0x1f, 0x8b, 8, 0, 1, 2, 3};
};

Keys* RequestSignatureTest::keys_ = nullptr;

TEST_F(RequestSignatureTest, EverySignerVerifiesAndIsNamedInOrder) {
  RequestHeaders headers = sign(everySigner());
  // The numbered names start at 1, so two users fill the suffixes 1 and 2; the push and self
  // headers have no number.
  for (const char* name : {"x-nonce", "x-push-token", "x-push-cert", "x-push-sig", "x-id-user-1", "x-id-cert-1",
                           "x-id-sig-1", "x-id-user-2", "x-id-cert-2", "x-id-sig-2", "x-id-self-uri", "x-id-self-cert",
                           "x-id-self-sig"}) {
    EXPECT_TRUE(headers.count(name)) << name;
  }
  RequestSignatureCheck check = checkRequestSignature(headers, parts());
  ASSERT_TRUE(check.valid) << check.reason;
  ASSERT_TRUE(check.push);
  // The check hands back the certificate it verified with, which lets the caller see who signed
  // and not just that someone did.
  EXPECT_EQ(check.push->certificate, keys_->pushCertificate);
  ASSERT_EQ(check.users.size(), 2u);
  EXPECT_EQ(check.users[0].name, "D:1");
  EXPECT_EQ(check.users[1].name, "P:+15555550100");
  EXPECT_EQ(check.users[1].certificate, keys_->user2Certificate);
  ASSERT_TRUE(check.self);
  EXPECT_EQ(check.self->name, "mailto:self@example.com");
  EXPECT_EQ(check.pushToken, (hvx::Data{1, 2, 3, 4}));
  ASSERT_TRUE(check.nonceDate);
  EXPECT_DOUBLE_EQ(*check.nonceDate, kDate);
}

TEST_F(RequestSignatureTest, TwoSignaturesOfTheSameRequestUseDifferentNonces) {
  RequestHeaders first = sign(everySigner());
  RequestHeaders second = sign(everySigner());
  EXPECT_NE(first["x-nonce"], second["x-nonce"]);
  // Ed25519 gives the same signature for the same key and input. The two requests are equal apart
  // from the nonce, so a different signature shows that the nonce is part of what is signed.
  EXPECT_NE(first["x-push-sig"], second["x-push-sig"]);
}

TEST_F(RequestSignatureTest, WhatTheSignatureCoversCannotChange) {
  const RequestHeaders headers = sign(everySigner());
  struct Case {
    const char* name;
    std::function<void(std::string& bagKey, std::string& query, hvx::Data& body)> change;
  };
  const Case cases[] = {
      {"one body byte", [](std::string&, std::string&, hvx::Data& body) { body[3] ^= 0x01; }},
      {"a body byte more", [](std::string&, std::string&, hvx::Data& body) { body.push_back(0); }},
      {"one query byte", [](std::string&, std::string& query, hvx::Data&) { query[0] = 'W'; }},
      {"no query", [](std::string&, std::string& query, hvx::Data&) { query.clear(); }},
      {"the bag key", [](std::string& bagKey, std::string&, hvx::Data&) { bagKey = "id-query"; }},
      // Length prefixes keep the fields apart: a byte moved from the key to the query is noticed.
      {"a byte moved between fields", [](std::string& bagKey, std::string& query, hvx::Data&) {
         // Turns "id-register" and "weight=light" into "id-registe" and "rweight=light", which
         // read the same when simply joined. The query must be built first, while the key still
         // has its last byte.
         query = bagKey.back() + query;
         bagKey.pop_back();
       }},
  };
  for (const Case& c : cases) {
    // Each case works on fresh copies, so one change cannot hide behind an earlier one.
    std::string bagKey = bagKey_, query = query_;
    hvx::Data body = body_;
    c.change(bagKey, query, body);
    RequestSignatureCheck check = checkRequestSignature(headers, {bagKey, query, body});
    EXPECT_FALSE(check.valid) << c.name;
    EXPECT_NE(check.reason, "") << c.name;
  }
}

TEST_F(RequestSignatureTest, MalformedHeadersAreRefused) {
  const RequestHeaders signedHeaders = sign(everySigner());
  RequestSigners other = everySigner();
  // The first user signs with the second user's key here. That gives a well-formed certificate
  // header under number 1 that does not belong to the signature in signedHeaders.
  other.users[0].key = RequestSigningKey{keys_->user2Certificate, keys_->user2};
  const RequestHeaders foreign = sign(other);
  struct Case {
    const char* name;
    std::function<void(RequestHeaders&)> change;
  };
  const Case cases[] = {
      {"no nonce", [](RequestHeaders& h) { h.erase("x-nonce"); }},
      {"a short nonce", [](RequestHeaders& h) { h["x-nonce"] = PXStringFromBaseData({1, 2, 3}); }},
      {"a nonce of another version",
       [](RequestHeaders& h) {
         std::vector<uint8_t> nonce = *hvx::_PXDataFromBase64String(h["x-nonce"]);
         // The first byte of the nonce is its version, which is 1 when freshly made. Length and
         // all other bytes stay as they were.
         nonce[0] = 2;
         h["x-nonce"] = PXStringFromBaseData(nonce);
       }},
      {"a push signature without its certificate", [](RequestHeaders& h) { h.erase("x-push-cert"); }},
      {"a push signature that is not base64", [](RequestHeaders& h) { h["x-push-sig"] = "not base64!"; }},
      {"a user without a signature", [](RequestHeaders& h) { h.erase("x-id-sig-2"); }},
      {"a gap in the numbering",
       [](RequestHeaders& h) {
         // Moves all three headers of user 2 to number 3, leaving 1 and 3. The moved set is
         // complete, so it is the gap that must be noticed; a checker that stopped at the first
         // missing number would pass over the last user.
         for (const char* prefix : {"x-id-user-", "x-id-cert-", "x-id-sig-"}) {
           h[std::string(prefix) + "3"] = h[std::string(prefix) + "2"];
           h.erase(std::string(prefix) + "2");
         }
       }},
      {"one user's certificate under another's signature",
       [&](RequestHeaders& h) { h["x-id-cert-1"] = foreign.at("x-id-cert-1"); }},
      {"a certificate of a key kind that signs nothing here",
       [&](RequestHeaders& h) { h["x-id-cert-2"] = PXStringFromBaseData(keys_->ecCertificate); }},
      {"a certificate with a byte after it",
       [&](RequestHeaders& h) {
         hvx::Data der = keys_->pushCertificate;
         // The bytes before the added zero are still the genuine certificate, so the whole header
         // must be used up by it, not just its beginning.
         der.push_back(0);
         h["x-push-cert"] = PXStringFromBaseData(der);
       }},
      {"a self signature without its URI", [](RequestHeaders& h) { h.erase("x-id-self-uri"); }},
      {"a self URI without its signature", [](RequestHeaders& h) { h.erase("x-id-self-sig"); }},
  };
  for (const Case& c : cases) {
    // Starts again from the untouched headers, so each refusal belongs to its one change.
    RequestHeaders headers = signedHeaders;
    c.change(headers);
    RequestSignatureCheck check = checkRequestSignature(headers, parts());
    EXPECT_FALSE(check.valid) << c.name;
    EXPECT_NE(check.reason, "") << c.name;
  }
}

// No kind of signer depends on another: push, user or self alone makes a valid request, and the
// check reports exactly the kinds that signed.
TEST_F(RequestSignatureTest, EachKeyKindSignsAlone) {
  RequestSigners pushOnly;
  pushOnly.push = RequestSigningKey{keys_->pushCertificate, keys_->push};
  RequestSigners userOnly;
  userOnly.users = {{"D:1", {keys_->user1Certificate, keys_->user1}}};
  RequestSigners selfOnly;
  selfOnly.self = hvx::delivery::RequestSelfSigner{"tel:+15555550100", {keys_->user2Certificate, keys_->user2}};
  for (const RequestSigners& signers : {pushOnly, userOnly, selfOnly}) {
    RequestSignatureCheck check = checkRequestSignature(sign(signers), parts());
    EXPECT_TRUE(check.valid) << check.reason;
    EXPECT_EQ(static_cast<bool>(check.push), static_cast<bool>(signers.push));
    EXPECT_EQ(check.users.size(), signers.users.size());
    EXPECT_EQ(static_cast<bool>(check.self), static_cast<bool>(signers.self));
  }
}

TEST_F(RequestSignatureTest, ARequestWithoutSignersIsNotValid) {
  // Signing with no signers succeeds and yields a nonce, so the refusal has to come from the
  // check.
  RequestSignatureCheck check = checkRequestSignature(sign(RequestSigners{}), parts());
  EXPECT_FALSE(check.valid);
  EXPECT_EQ(check.reason, "the request carries no signature");
  EXPECT_TRUE(check.nonceDate) << "the nonce alone still reads";
}

TEST_F(RequestSignatureTest, KeysThatCannotSignAreRefusedBeforeAnyHeader) {
  std::optional<hvx::Data> nonce = hvx::delivery::makeRequestNonce(kDate);
  RequestSigners publicOnly;
  // A certificate without its private key can identify the signer but cannot sign.
  publicOnly.push = RequestSigningKey{keys_->pushCertificate, nullptr};
  RequestSigners ecKey;
  // Certificate and key match here; it is the kind of key that is refused.
  ecKey.users = {{"D:1", {keys_->ecCertificate, keys_->ec}}};
  RequestSigners tooMany;
  // One user more than the limit, all copies of the same entry.
  tooMany.users.assign(hvx::delivery::kMaxSigningUsers + 1, {"D:1", {keys_->pushCertificate, keys_->push}});
  for (const RequestSigners& signers : {publicOnly, ecKey, tooMany}) {
    hvx::delivery::RequestSigningResult result = signRequest(signers, parts(), *nonce);
    EXPECT_FALSE(result.ok());
    // Signing is all or nothing: a refused signer leaves no headers behind that could be sent as a
    // partly signed request.
    EXPECT_TRUE(result.headers.empty());
  }
  EXPECT_FALSE(signRequest(everySigner(), parts(), hvx::Data(16, 0)).ok()) << "a nonce of the wrong length";
}

// Two nonces for the same date differ because of their fresh bytes, yet both have the fixed length
// and start with the version byte 1.
TEST(RequestNonce, CarriesItsDateAndFreshBytes) {
  std::optional<hvx::Data> a = hvx::delivery::makeRequestNonce(kDate);
  std::optional<hvx::Data> b = hvx::delivery::makeRequestNonce(kDate);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), hvx::delivery::kRequestNonceLength);
  EXPECT_EQ((*a)[0], 1);
  EXPECT_NE(*a, *b);
  // Compared exactly, not approximately: the date must come back from the nonce's bytes without
  // rounding, half second included.
  EXPECT_EQ(hvx::delivery::requestNonceDate(*a), kDate);
  // The first byte is the right version, but 16 bytes is the wrong length, so no date is read.
  EXPECT_FALSE(hvx::delivery::requestNonceDate(hvx::Data(16, 1)));
}

}  // namespace
