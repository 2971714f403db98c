/*
 * Builds the signing headers of a request and checks them on arrival. Both directions derive the
 * covered bytes through requestSignedBytes, so any change to its layout must reach signer and
 * checker together. Signing takes the push identity, the numbered users and the self signer in
 * turn, and hands over headers only when all of them succeeded. Checking walks the same order with
 * one Checker, which keeps the first failure while the remaining signers are still examined; the
 * request is valid only with no failure recorded and at least one signer verified.
 */
#include "platform/delivery/RequestSignature.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cmath>

#include "platform/crypto/Digest.h"
#include "platform/crypto/PublicKeySignature.h"
#include "platform/crypto/SecureRandom.h"
#include "platform/strings/Base64Data.h"

namespace hvx::delivery {
namespace {

constexpr double kUnixTimeOfReferenceDate = 978307200.0;  // 2001-01-01 in Unix time
constexpr int kMinRSABits = 2048;

// Most significant byte first: 258 becomes 00 00 01 02. Only the low 32 bits are written, so value
// must fit in them.
void appendU32(hvx::Data& out, size_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

// The length in front keeps neighbouring fields apart: bag key "ab" with query "c" and bag key "a"
// with query "bc" give different bytes to sign.
void appendField(hvx::Data& out, std::string_view field) {
  appendU32(out, field.size());
  out.insert(out.end(), field.begin(), field.end());
}

bool isEd25519(const hvx::crypto::KeyRef& key) { return EVP_PKEY_get_base_id(key.get()) == EVP_PKEY_ED25519; }
// Matches plain RSA keys; an RSA-PSS key has a base id of its own and is turned away as neither
// kind.
bool isRSA(const hvx::crypto::KeyRef& key) { return EVP_PKEY_get_base_id(key.get()) == EVP_PKEY_RSA; }

// The digest a key signs with: the message itself for Ed25519, SHA-256 for RSA.
std::optional<hvx::crypto::SignatureDigest> digestFor(const hvx::crypto::KeyRef& key) {
  if (!key) return std::nullopt;
  if (isEd25519(key)) return hvx::crypto::SignatureDigest::none;
  if (isRSA(key)) return hvx::crypto::SignatureDigest::sha256;
  return std::nullopt;
}

std::string base64(const hvx::Data& bytes) { return PXStringFromBaseData(bytes); }

// Returns the signature in base64, ready for a header. error is written only on failure, so
// signRequest can pass its result's error for every signer and have it stay empty until one fails.
std::optional<std::string> signWith(const RequestSigningKey& key, const hvx::Data& signedBytes, std::string* error) {
  std::optional<hvx::crypto::SignatureDigest> digest = digestFor(key.privateKey);
  if (!digest) {
    *error = "a signing key is missing or is neither Ed25519 nor RSA";
    return std::nullopt;
  }
  hvx::crypto::CryptoResult<hvx::Data> signature = hvx::crypto::signMessage(key.privateKey, *digest, signedBytes);
  if (!signature) {
    *error = std::string("signing failed: ") + hvx::crypto::describe(signature.error());
    return std::nullopt;
  }
  return base64(signature.value());
}

// Null means the header is absent, which differs from present but empty. The lookup is
// case-sensitive, and the pointer refers into the map, so it lasts only as long as that entry.
const std::string* header(const RequestHeaders& headers, std::string_view name) {
  auto it = headers.find(std::string(name));
  return it == headers.end() ? nullptr : &it->second;
}

std::optional<hvx::Data> decodeBase64(const std::string& text) {
  std::optional<std::vector<uint8_t>> bytes = hvx::_PXDataFromBase64String(text);
  // Empty bytes count as undecodable, so a header that is present with no content is a failure
  // rather than a missing part.
  if (!bytes || bytes->empty()) return std::nullopt;
  return bytes;
}

// The public key of exactly one DER certificate, Ed25519 or RSA of at least 2048 bits.
hvx::crypto::KeyRef publicKeyOfCertificate(const hvx::Data& der) {
  const unsigned char* cursor = der.data();
  X509* certificate = d2i_X509(nullptr, &cursor, static_cast<long>(der.size()));
  if (!certificate) return nullptr;
  // d2i_X509 moved cursor past what it parsed, so a cursor short of the end means extra bytes
  // follow the certificate.
  const bool whole = cursor == der.data() + der.size();
  // Passing null instead of returning early lets X509_free run on both paths. X509_get_pubkey
  // gives out a reference of its own, so the key outlives the certificate.
  hvx::crypto::KeyRef key = hvx::crypto::adoptKey(whole ? X509_get_pubkey(certificate) : nullptr);
  X509_free(certificate);
  if (!key) return nullptr;
  if (isEd25519(key)) return key;
  if (isRSA(key) && EVP_PKEY_get_bits(key.get()) >= kMinRSABits) return key;
  return nullptr;
}

class Checker {
 public:
  Checker(const RequestHeaders& headers, const hvx::Data& signedBytes) : headers_(headers), signedBytes_(signedBytes) {}

  // One signer's certificate and signature headers: none when both are absent; sets the
  // failure reason when one is missing or either does not hold.
  std::optional<CheckedRequestSigner> signer(RequestSignerKind kind, std::string name, std::string_view certificateName,
                                             std::string_view signatureName, bool required) {
    const std::string* certificateText = header(headers_, certificateName);
    const std::string* signatureText = header(headers_, signatureName);
    // An optional signer may be absent only as a whole; one half alone, or a required signer with
    // nothing, goes on to fail below.
    if (!certificateText && !signatureText && !required) return std::nullopt;
    if (!certificateText || !signatureText) {
      fail(std::string(certificateText ? signatureName : certificateName) + " is missing");
      return std::nullopt;
    }
    std::optional<hvx::Data> certificate = decodeBase64(*certificateText);
    std::optional<hvx::Data> signature = decodeBase64(*signatureText);
    if (!certificate || !signature) {
      fail(std::string(certificate ? signatureName : certificateName) + " is not base64");
      return std::nullopt;
    }
    hvx::crypto::KeyRef key = publicKeyOfCertificate(*certificate);
    if (!key) {
      fail(std::string(certificateName) + " is not a certificate of an Ed25519 or RSA key");
      return std::nullopt;
    }
    // digestFor always has a value here, since publicKeyOfCertificate returns only Ed25519 and RSA
    // keys.
    if (!hvx::crypto::verifyMessageSignature(key, *digestFor(key), signedBytes_, *signature)) {
      fail(std::string(signatureName) + " does not verify");
      return std::nullopt;
    }
    return CheckedRequestSigner{kind, std::move(name), std::move(*certificate), std::move(key)};
  }

  // The first reason wins, so the answer names the earliest problem. A non-empty reason is what
  // marks the request as invalid, so the text passed in must not be empty.
  void fail(std::string reason) {
    if (reason_.empty()) reason_ = std::move(reason);
  }
  const std::string& reason() const { return reason_; }

 private:
  const RequestHeaders& headers_;
  const hvx::Data& signedBytes_;
  std::string reason_;
};

// The map is sorted, so names sharing a prefix stand together: start at the first one not less
// than the prefix and stop at the first name without it.
size_t countWithPrefix(const RequestHeaders& headers, std::string_view prefix) {
  size_t count = 0;
  for (auto it = headers.lower_bound(std::string(prefix)); it != headers.end() && it->first.starts_with(prefix); ++it) {
    ++count;
  }
  return count;
}

}  // namespace

std::optional<hvx::Data> makeRequestNonce(double date) {
  hvx::Data nonce;
  nonce.reserve(kRequestNonceLength);
  nonce.push_back(kRequestNonceVersion);
  double millis = std::floor((date + kUnixTimeOfReferenceDate) * 1000.0);
  // Converting a double outside the range of uint64_t is undefined, so the bound stays just under
  // 2^64 (about 1.845e19). Negative, huge and NaN values all get stamp 0.
  const uint64_t stamp = millis > 0 && millis < 1.8e19 ? static_cast<uint64_t>(millis) : 0;
  for (int shift = 56; shift >= 0; shift -= 8) nonce.push_back(static_cast<uint8_t>(stamp >> shift));
  hvx::crypto::CryptoResult<hvx::Data> random = hvx::crypto::secureRandomBytes(kRequestNonceLength - nonce.size());
  if (!random) return std::nullopt;
  nonce.insert(nonce.end(), random->begin(), random->end());
  return nonce;
}

std::optional<double> requestNonceDate(std::span<const uint8_t> nonce) {
  if (nonce.size() != kRequestNonceLength || nonce[0] != kRequestNonceVersion) return std::nullopt;
  uint64_t stamp = 0;
  for (size_t i = 1; i <= 8; ++i) stamp = (stamp << 8) | nonce[i];
  // A stamp of 978307201500 gives 1.5. How old a nonce may be is left to the caller, who gets this
  // date.
  return static_cast<double>(stamp) / 1000.0 - kUnixTimeOfReferenceDate;
}

hvx::Data requestSignedBytes(std::span<const uint8_t> nonce, const SignedRequestParts& parts) {
  hvx::Data out;
  out.reserve(nonce.size() + parts.bagKey.size() + parts.queryString.size() + 12 + hvx::crypto::kSHA256Length);
  appendU32(out, nonce.size());
  out.insert(out.end(), nonce.begin(), nonce.end());
  appendField(out, parts.bagKey);
  appendField(out, parts.queryString);
  hvx::crypto::CryptoResult<hvx::Data> digest = hvx::crypto::sha256(parts.body);
  // Only a broken OpenSSL fails a digest; zeros then make every signature fail to verify.
  if (digest) {
    out.insert(out.end(), digest->begin(), digest->end());
  } else {
    out.insert(out.end(), hvx::crypto::kSHA256Length, 0);
  }
  return out;
}

RequestSigningResult signRequest(const RequestSigners& signers, const SignedRequestParts& parts,
                                 std::span<const uint8_t> nonce) {
  // Headers are gathered in a local map and moved into the result at the end, so each early return
  // carries an error and no headers.
  RequestSigningResult result;
  if (nonce.size() != kRequestNonceLength) {
    result.error = "the nonce has the wrong length";
    return result;
  }
  if (signers.users.size() > kMaxSigningUsers) {
    result.error = "more authenticated users than a request carries";
    return result;
  }
  const hvx::Data signedBytes = requestSignedBytes(nonce, parts);
  RequestHeaders headers;
  headers[std::string(kNonceHeader)] = base64(hvx::Data(nonce.begin(), nonce.end()));
  if (signers.pushToken) headers[std::string(kPushTokenHeader)] = base64(*signers.pushToken);
  if (signers.push) {
    std::optional<std::string> signature = signWith(*signers.push, signedBytes, &result.error);
    if (!signature) return result;
    headers[std::string(kPushCertificateHeader)] = base64(signers.push->certificate);
    headers[std::string(kPushSignatureHeader)] = std::move(*signature);
  }
  for (size_t i = 0; i < signers.users.size(); ++i) {
    const RequestUserSigner& user = signers.users[i];
    std::optional<std::string> signature = signWith(user.key, signedBytes, &result.error);
    if (!signature) return result;
    const std::string number = std::to_string(i + 1);
    headers[std::string(kUserIDHeaderPrefix) + number] = user.userID;
    headers[std::string(kUserCertificateHeaderPrefix) + number] = base64(user.key.certificate);
    headers[std::string(kUserSignatureHeaderPrefix) + number] = std::move(*signature);
  }
  if (signers.self) {
    std::optional<std::string> signature = signWith(signers.self->key, signedBytes, &result.error);
    if (!signature) return result;
    headers[std::string(kSelfURIHeader)] = signers.self->selfURI;
    headers[std::string(kSelfCertificateHeader)] = base64(signers.self->key.certificate);
    headers[std::string(kSelfSignatureHeader)] = std::move(*signature);
  }
  result.headers = std::move(headers);
  return result;
}

RequestSignatureCheck checkRequestSignature(const RequestHeaders& headers, const SignedRequestParts& parts) {
  RequestSignatureCheck check;
  const std::string* nonceText = header(headers, kNonceHeader);
  std::optional<hvx::Data> nonce = nonceText ? decodeBase64(*nonceText) : std::nullopt;
  // Covers three cases at once: no header, text that does not decode, and bytes of the wrong
  // length or version.
  check.nonceDate = nonce ? requestNonceDate(*nonce) : std::nullopt;
  if (!check.nonceDate) {
    check.reason = nonceText ? "the nonce is malformed" : "the request carries no nonce";
    return check;
  }
  check.nonce = std::move(*nonce);
  const hvx::Data signedBytes = requestSignedBytes(check.nonce, parts);
  Checker checker(headers, signedBytes);

  if (const std::string* token = header(headers, kPushTokenHeader)) {
    check.pushToken = decodeBase64(*token);
    // A bad token fails the whole request even when every signature holds.
    if (!check.pushToken) checker.fail("x-push-token is not base64");
  }
  check.push = checker.signer(RequestSignerKind::push, {}, kPushCertificateHeader, kPushSignatureHeader, false);

  size_t users = 0;
  for (size_t n = 1; n <= kMaxSigningUsers; ++n) {
    const std::string number = std::to_string(n);
    const std::string* userID = header(headers, std::string(kUserIDHeaderPrefix) + number);
    if (!userID) break;
    ++users;
    std::optional<CheckedRequestSigner> user =
        checker.signer(RequestSignerKind::user, *userID, std::string(kUserCertificateHeaderPrefix) + number,
                       std::string(kUserSignatureHeaderPrefix) + number, true);
    if (user) check.users.push_back(std::move(*user));
  }
  // The loop ends at the first missing number or after 16, so leftovers show up as a higher count:
  // users 1 and 3 give 1 in the loop and 2 by prefix. A seventeenth user or a certificate without
  // its user ID is caught the same way.
  if (countWithPrefix(headers, kUserIDHeaderPrefix) != users ||
      countWithPrefix(headers, kUserCertificateHeaderPrefix) != users ||
      countWithPrefix(headers, kUserSignatureHeaderPrefix) != users) {
    checker.fail("the authenticated users are not numbered 1, 2, ... with every part present");
  }

  const std::string* selfURI = header(headers, kSelfURIHeader);
  // A self URI makes the certificate and signature required; without one, a complete pair still
  // verifies and is then dropped by the next step.
  check.self = checker.signer(RequestSignerKind::self, selfURI ? *selfURI : std::string(), kSelfCertificateHeader,
                              kSelfSignatureHeader, selfURI != nullptr);
  if (check.self && !selfURI) {
    check.self.reset();
    checker.fail("x-id-self-uri is missing");
  }

  // check may hold signers that verified although the request failed, so callers must look at
  // valid before using them.
  if (!checker.reason().empty()) {
    check.reason = checker.reason();
  } else if (!check.push && check.users.empty() && !check.self) {
    check.reason = "the request carries no signature";
  } else {
    check.valid = true;
  }
  return check;
}

}  // namespace hvx::delivery
