#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/crypto/KeyRef.h"
#include "platform/value/Data.h"

// The signature of a directory request, made by the device's deliveries and checked by the
// directory server. One set of headers carries every signer: the push identity, each
// authenticated user in the order the sender added them, and the sender's own ID certificate.
// Each signature covers the same bytes (requestSignedBytes): a fresh nonce, the server-bag key,
// the query string and the SHA-256 of the body as sent. An Ed25519 key signs those bytes as
// they stand, an RSA key with PKCS #1 v1.5 over SHA-256. The layout is in docs/formats.md.
// Pure functions over their arguments: any thread.
namespace hvx::delivery {

inline constexpr std::string_view kNonceHeader = "x-nonce";
inline constexpr std::string_view kPushTokenHeader = "x-push-token";
inline constexpr std::string_view kPushCertificateHeader = "x-push-cert";
inline constexpr std::string_view kPushSignatureHeader = "x-push-sig";
// Users are numbered from 1: "x-id-user-1", "x-id-cert-1", "x-id-sig-1", ...
inline constexpr std::string_view kUserIDHeaderPrefix = "x-id-user-";
inline constexpr std::string_view kUserCertificateHeaderPrefix = "x-id-cert-";
inline constexpr std::string_view kUserSignatureHeaderPrefix = "x-id-sig-";
inline constexpr std::string_view kSelfURIHeader = "x-id-self-uri";
inline constexpr std::string_view kSelfCertificateHeader = "x-id-self-cert";
inline constexpr std::string_view kSelfSignatureHeader = "x-id-self-sig";

inline constexpr uint8_t kRequestNonceVersion = 1;
// Version byte, milliseconds since 1970 (u64 big-endian), 8 random bytes.
inline constexpr size_t kRequestNonceLength = 17;
// A request carries at most this many authenticated users.
inline constexpr size_t kMaxSigningUsers = 16;

// Header names (lower-case) to their text.
using RequestHeaders = std::map<std::string, std::string>;

// A certificate (DER X.509) and the private key of its public key.
struct RequestSigningKey {
  hvx::Data certificate;
  hvx::crypto::KeyRef privateKey;
};

struct RequestUserSigner {
  std::string userID;
  RequestSigningKey key;
};

struct RequestSelfSigner {
  std::string selfURI;
  RequestSigningKey key;
};

// Who signs one request.
struct RequestSigners {
  std::optional<hvx::Data> pushToken;  // sent beside the push signature
  std::optional<RequestSigningKey> push;
  std::vector<RequestUserSigner> users;
  std::optional<RequestSelfSigner> self;

  bool hasSigner() const { return push || !users.empty() || self; }
};

// What each signature covers besides the nonce.
struct SignedRequestParts {
  std::string_view bagKey;
  std::string_view queryString;  // as sent, without the "?"; empty for none
  std::span<const uint8_t> body;  // as sent (compressed when the request is)
};

// A fresh nonce carrying `date` (seconds since 2001-01-01 UTC, the caller's clock). None when
// the secure random source fails.
std::optional<hvx::Data> makeRequestNonce(double date);

// The date a nonce carries (seconds since 2001-01-01 UTC); none for bytes that are not a nonce.
std::optional<double> requestNonceDate(std::span<const uint8_t> nonce);

// The bytes every signature covers: the nonce, the bag key and the query string each as a
// u32 big-endian length and its bytes, then the 32-byte SHA-256 of the body.
hvx::Data requestSignedBytes(std::span<const uint8_t> nonce, const SignedRequestParts& parts);

struct RequestSigningResult {
  RequestHeaders headers;  // the nonce and every signer's headers; binary values in base64
  std::string error;       // empty on success
  bool ok() const { return error.empty(); }
};

// Signs for every signer of `signers`. Failure: a key that cannot sign (missing, public only,
// neither Ed25519 nor RSA), more than kMaxSigningUsers users, a nonce of the wrong length; no
// headers then.
RequestSigningResult signRequest(const RequestSigners& signers, const SignedRequestParts& parts,
                                 std::span<const uint8_t> nonce);

enum class RequestSignerKind { push, user, self };

// One signer whose signature verified.
struct CheckedRequestSigner {
  RequestSignerKind kind = RequestSignerKind::push;
  std::string name;         // the user ID or the self URI; empty for the push identity
  hvx::Data certificate;    // DER, as sent: whether the server trusts it is its own question
  hvx::crypto::KeyRef publicKey;
};

struct RequestSignatureCheck {
  // Every signature the headers carry verifies, and there is at least one.
  bool valid = false;
  std::string reason;  // why not, for logs and answers; empty when valid
  hvx::Data nonce;
  std::optional<double> nonceDate;
  std::optional<hvx::Data> pushToken;
  std::optional<CheckedRequestSigner> push;
  std::vector<CheckedRequestSigner> users;  // in their numbered order
  std::optional<CheckedRequestSigner> self;
};

// Checks the signing headers of a request (names lower-case) against what it carried. Refuses
// a missing or malformed nonce, a signer with a part missing, gaps in the user numbering, text
// that is not canonical base64, a certificate that is not one DER X.509 certificate of an
// Ed25519 or RSA (2048 bits or more) key, and any signature that does not verify.
RequestSignatureCheck checkRequestSignature(const RequestHeaders& headers, const SignedRequestParts& parts);

}  // namespace hvx::delivery
