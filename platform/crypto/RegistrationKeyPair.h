#pragma once

#include <string>

#include "platform/crypto/CryptoResult.h"
#include "platform/crypto/KeyRef.h"

namespace hvx::crypto {

inline constexpr int kRegistrationKeyBits = 2048;
inline constexpr int kRegistrationKeyMaxBits = 8192;

// The device's registration key pair: an RSA pair that signs directory requests and the
// certificate request of every authentication. A value type whose copies share the same two
// key objects; the keys are counted references, so a holder keeps its key valid whatever the
// key manager drops. Safe to read and sign with from any thread.
class RegistrationKeyPair {
 public:
  // A new RSA-2048 pair (public exponent 65537). Any thread; takes tens of milliseconds.
  // Success: the pair. Failure: backendFailure.
  static CryptoResult<RegistrationKeyPair> generate();

  // How much of a stored pair fromSerialization checks. `full`: also that its parts agree (the
  // pairwise check, tens of milliseconds for RSA-2048, and the public key's own check).
  // `alreadyChecked`: for the very bytes that passed a full check before (the caller keeps a
  // digest of what it checked), every check but those two.
  enum class Check { full, alreadyChecked };

  // Reads back what serialization() wrote, strictly: one DER PKCS #8 PrivateKeyInfo holding an
  // RSA key of 2048 to 8192 bits whose parts agree, nothing before or after it, and DER exactly
  // as OpenSSL writes it. Success: the pair. Failure: invalidLength (empty or trailing bytes),
  // invalidKey (anything else wrong), backendFailure.
  static CryptoResult<RegistrationKeyPair> fromSerialization(ByteView privateKeyInfo, Check check = Check::full);

  // The private key in DER PKCS #8 PrivateKeyInfo, unencrypted: for the credential store,
  // which seals it. Success: the bytes (a secret). Failure: backendFailure.
  CryptoResult<Bytes> serialization() const;

  const KeyRef& privateKey() const { return privateKey_; }  // the whole pair
  const KeyRef& publicKey() const { return publicKey_; }    // public half only
  const Bytes& publicKeyDER() const { return publicKeyDER_; }  // DER SubjectPublicKeyInfo

  // The string that names this pair to the directory server: 64 lower-case hexadecimal
  // digits of the SHA-256 of publicKeyDER().
  const std::string& signature() const { return signature_; }

 private:
  RegistrationKeyPair(KeyRef privateKey, KeyRef publicKey, Bytes publicKeyDER, std::string signature);
  static CryptoResult<RegistrationKeyPair> fromPrivateKey(KeyRef privateKey, Check check);

  KeyRef privateKey_;
  KeyRef publicKey_;
  Bytes publicKeyDER_;
  std::string signature_;
};

// A registration public key from DER SubjectPublicKeyInfo, strictly (RSA of 2048 to 8192 bits,
// canonical DER, nothing after it). Any thread. Success: a public-only key. Failure:
// invalidLength (empty or trailing bytes), invalidKey.
CryptoResult<KeyRef> registrationPublicKeyFromDER(ByteView subjectPublicKeyInfo);

// The key-pair signature of a DER SubjectPublicKeyInfo (see RegistrationKeyPair::signature).
std::string registrationKeyPairSignature(ByteView subjectPublicKeyInfo);

}  // namespace hvx::crypto
