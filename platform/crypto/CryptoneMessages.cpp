/*
 * Signs a payload and seals it for one recipient, and reverses both on opening. The sender agrees
 * a secret between a one-message X25519 key and the recipient's key, derives an AES-GCM key from
 * it, and encrypts its own fingerprint, the signature and the payload together. The opener
 * rebuilds the same key from its private key and the clear header, decrypts, then checks sender
 * and signature. Both directions share the helpers that build salt, associated data and signed
 * bytes; changing one makes existing messages unreadable. A separate keyed hash labels a whole
 * protected message for one identity.
 */
#include "platform/crypto/CryptoneMessages.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>

#include "platform/crypto/AesGcm.h"
#include "platform/crypto/Curve25519Keys.h"
#include "platform/crypto/Digest.h"
#include "platform/crypto/EphemeralKeyPool.h"
#include "platform/crypto/Hkdf.h"
#include "platform/crypto/KeyAgreement.h"
#include "platform/crypto/ProtectedMessageFormat.h"
#include "platform/crypto/PublicKeySignature.h"
#include "platform/crypto/SecretBytes.h"
#include "platform/crypto/SecureRandom.h"

using hvx::crypto::ByteView;
using hvx::crypto::Bytes;
using hvx::crypto::CurveKeyType;
using hvx::crypto::SecretBytes;
using hvx::crypto::setCRNError;

namespace {

namespace fmt = hvx::crypto;

ByteView textBytes(std::string_view text) { return {reinterpret_cast<const uint8_t*>(text.data()), text.size()}; }

void append(Bytes& out, ByteView bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

// The X25519 half of a public identity's 66-byte data.
ByteView agreementPublicBytes(const CRNPublicIdentity& identity) {
  // Skips version, suite and the Ed25519 key: 2 + 32 = 34, so this is bytes 34 to 65. The view
  // points into the identity, which must outlive it.
  return ByteView(identity.publicData()).subspan(2 + fmt::kCurve25519KeyLength, fmt::kCurve25519KeyLength);
}

// The sealing key: HKDF-SHA256 over the X25519 secret, salted with both public values.
std::optional<SecretBytes> sealingKey(ByteView sharedSecret, ByteView ephemeralPublic, ByteView recipientAgreement) {
  // The order, ephemeral key first, is part of the format: both sides must build the same 64 bytes
  // or they derive different keys.
  Bytes salt(ephemeralPublic.begin(), ephemeralPublic.end());
  append(salt, recipientAgreement);
  auto key = fmt::hkdfSHA256(sharedSecret, salt, textBytes(fmt::kProtectedMessageKeyInfo), fmt::kAESGCMKeyLength);
  if (!key) return std::nullopt;
  return SecretBytes(std::move(key).value());
}

// The byte runs one after another in a buffer sized once: g++ 12 at -O3 misjudges the bounds of a
// small buffer grown by insert (-Warray-bounds, -Wstringop-overflow).
Bytes concatenated(std::initializer_list<ByteView> parts) {
  size_t size = 0;
  for (ByteView part : parts) size += part.size();
  Bytes out(size);
  size_t at = 0;
  for (ByteView part : parts) {
    // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes;
    // an empty message gets here through signedBytes.
    if (!part.empty()) std::memcpy(out.data() + at, part.data(), part.size());
    at += part.size();
  }
  return out;
}

// Data the seal authenticates but does not carry. Version, suite and ephemeral key travel in
// clear, so changing one of them makes opening fail. The recipient's fingerprint is not sent at
// all; the opener supplies its own.
Bytes associatedData(ByteView ephemeralPublic, const CRNPublicIdentity& recipient) {
  const uint8_t head[] = {fmt::kProtectedMessageVersion, fmt::kProtectedMessageSuite};
  return concatenated({ByteView(head), ephemeralPublic, recipient.fingerprint()});
}

// What the sender signs: the prefix, the recipient's fingerprint, the ephemeral key, the payload.
Bytes signedBytes(const CRNPublicIdentity& recipient, ByteView ephemeralPublic, ByteView message) {
  // Naming the recipient stops a signed payload from being passed on to someone else as if meant
  // for them. The fields before the payload have fixed lengths, so the same bytes cannot be split
  // in two ways.
  return concatenated(
      {textBytes(fmt::kProtectedMessageSignaturePrefix), recipient.fingerprint(), ephemeralPublic, message});
}

// True means refused, with the error set. A caller with a single pointer passes it twice.
bool refuseNull(const void* a, const void* b, CRNError* error) {
  if (a && b) return false;
  setCRNError(error, kCRNErrorParam, "no identity given");
  return true;
}

}  // namespace

bool CRNSignAndProtectMessage(std::span<const uint8_t> message, const std::shared_ptr<CRNFullIdentity>& signer,
                              const std::shared_ptr<CRNPublicIdentity>& recipient, std::vector<uint8_t>& out,
                              CRNError* error) {
  if (refuseNull(signer.get(), recipient.get(), error)) return false;
  std::optional<CRNFullIdentity::State> state = signer->state(error);
  // A purged signer stops here, before a key is taken from the pool.
  if (!state) return false;

  // A fresh key for this message alone, most often made ahead of time off the sender's path.
  auto ephemeral = fmt::EphemeralKeyPool::shared().take();
  if (!ephemeral) {
    setCRNError(error, kCRNErrorInternal, "cannot make an ephemeral key");
    return false;
  }
  auto ephemeralPublic = fmt::rawPublicKeyBytes(*ephemeral);
  if (!ephemeralPublic) {
    setCRNError(error, kCRNErrorInternal, "cannot read the ephemeral key");
    return false;
  }
  // The opener reaches the same secret from the other halves: its own private key and the
  // ephemeral public key.
  auto secret = fmt::x25519SharedSecret(*ephemeral, recipient->agreementKey());
  if (!secret) {
    setCRNError(error, kCRNErrorInvalidKey, "the recipient's agreement key gives no usable secret");
    return false;
  }
  SecretBytes sharedSecret(std::move(secret).value());
  std::optional<SecretBytes> key = sealingKey(sharedSecret.view(), *ephemeralPublic, agreementPublicBytes(*recipient));
  // No separate digest is chosen because Ed25519 hashes the message itself.
  auto signature = fmt::signMessage(state->signingKey, fmt::SignatureDigest::none,
                                    signedBytes(*recipient, *ephemeralPublic, message));
  auto nonce = fmt::secureRandomBytes(fmt::kProtectedMessageNonceLength);
  // The signature's size matters because the opener cuts the plaintext at fixed offsets; it is
  // read only after the signature is known to exist.
  if (!key || !signature || signature->size() != fmt::kProtectedMessageSignatureLength || !nonce) {
    setCRNError(error, kCRNErrorInternal, "cannot derive, sign or draw the nonce");
    return false;
  }

  // The sender's fingerprint and signature go inside the encryption, so the clear part does not
  // show who sent the message. A 3-byte payload gives 32 + 64 + 3 = 99 bytes here.
  Bytes inner;
  inner.reserve(fmt::kProtectedMessageFingerprintLength + fmt::kProtectedMessageSignatureLength + message.size());
  append(inner, state->publicIdentity->fingerprint());
  append(inner, *signature);
  append(inner, message);
  auto sealed = fmt::aesGCMSeal(key->view(), *nonce, associatedData(*ephemeralPublic, *recipient), inner);
  if (!sealed) {
    setCRNError(error, kCRNErrorInternal, "cannot seal the message");
    return false;
  }
  // The output is first touched here, after the last step that reports a failure. A 3-byte payload
  // adds 158 + 3 = 161 bytes.
  out.reserve(out.size() + fmt::kProtectedMessageOverhead + message.size());
  out.push_back(fmt::kProtectedMessageVersion);
  out.push_back(fmt::kProtectedMessageSuite);
  append(out, *ephemeralPublic);
  append(out, *nonce);
  append(out, *sealed);
  return true;
}

bool CRNVerifyAndExposeMessage(std::span<const uint8_t> protectedMessage,
                               const std::shared_ptr<CRNPublicIdentity>& sender,
                               const std::shared_ptr<CRNFullIdentity>& recipient, std::vector<uint8_t>& out,
                               CRNError* error) {
  if (refuseNull(sender.get(), recipient.get(), error)) return false;
  std::optional<CRNFullIdentity::State> state = recipient->state(error);
  if (!state) return false;
  // 158 bytes is the size for an empty payload. The test keeps the header reads and subspans below
  // in range, and later the split of the plaintext.
  if (protectedMessage.size() < fmt::kProtectedMessageOverhead) {
    setCRNError(error, kCRNErrorMalformedData, "protected message is shorter than 158 bytes");
    return false;
  }
  if (protectedMessage[0] != fmt::kProtectedMessageVersion || protectedMessage[1] != fmt::kProtectedMessageSuite) {
    setCRNError(error, kCRNErrorUnsupportedFormat, "unknown protected-message version or suite");
    return false;
  }
  const ByteView ephemeralPublic =
      protectedMessage.subspan(fmt::kProtectedMessageHeaderLength, fmt::kProtectedMessageEphemeralLength);
  const ByteView nonce = protectedMessage.subspan(
      fmt::kProtectedMessageHeaderLength + fmt::kProtectedMessageEphemeralLength, fmt::kProtectedMessageNonceLength);
  const ByteView sealed = protectedMessage.subspan(fmt::kProtectedMessageHeaderLength +
                                                   fmt::kProtectedMessageEphemeralLength +
                                                   fmt::kProtectedMessageNonceLength);

  auto ephemeral = fmt::curvePublicKeyFromBytes(CurveKeyType::x25519, ephemeralPublic);
  // A failed key load is turned into a failed secret, so one test covers both.
  auto secret = ephemeral ? fmt::x25519SharedSecret(state->agreementKey, *ephemeral)
                          : fmt::CryptoResult<Bytes>(fmt::CryptoError::invalidKey);
  if (!secret) {
    setCRNError(error, kCRNErrorInvalidKey, "ephemeral key gives no usable secret");
    return false;
  }
  SecretBytes sharedSecret(std::move(secret).value());
  // The opener's own public identity stands where the sender put the recipient's, in the salt, the
  // associated data and the signed bytes. A message sealed for another identity therefore fails to
  // open.
  const CRNPublicIdentity& self = *state->publicIdentity;
  std::optional<SecretBytes> key = sealingKey(sharedSecret.view(), ephemeralPublic, agreementPublicBytes(self));
  if (!key) {
    setCRNError(error, kCRNErrorInternal, "cannot derive the sealing key");
    return false;
  }
  // Nothing from inside the message is used until this succeeds; a changed header, nonce or
  // ciphertext and a wrong recipient all end in the same error.
  auto inner = fmt::aesGCMOpen(key->view(), nonce, associatedData(ephemeralPublic, self), sealed);
  if (!inner) {
    setCRNError(error, kCRNErrorAuthFailed, "protected message does not open with this identity");
    return false;
  }
  const ByteView plain(*inner);
  // The plaintext splits into bytes 0 to 31, 32 to 95, and the payload from 96 on, which may be
  // empty. These are views into the decrypted buffer.
  const ByteView claimedSender = plain.first(fmt::kProtectedMessageFingerprintLength);
  const ByteView signature =
      plain.subspan(fmt::kProtectedMessageFingerprintLength, fmt::kProtectedMessageSignatureLength);
  const ByteView payload = plain.subspan(fmt::kProtectedMessageFingerprintLength + fmt::kProtectedMessageSignatureLength);
  // Compared before the signature so that a message from a different sender gets its own error.
  // The match alone proves nothing, since sealing needs only the recipient's public key; the
  // signature check below does.
  if (!std::equal(claimedSender.begin(), claimedSender.end(), sender->fingerprint().begin(),
                  sender->fingerprint().end())) {
    setCRNError(error, kCRNErrorWrongSender, "protected message was sealed by another identity");
    return false;
  }
  if (!fmt::verifyMessageSignature(sender->signingKey(), fmt::SignatureDigest::none,
                                   signedBytes(self, ephemeralPublic, payload), signature)) {
    setCRNError(error, kCRNErrorBadSignature, "sender's signature does not verify");
    return false;
  }
  // Reached only after both sender checks, so a refused message leaves the output as it was. An
  // empty payload succeeds and appends nothing.
  append(out, payload);
  return true;
}

std::optional<std::vector<uint8_t>> CRNCopyProtectedMsgHash(std::span<const uint8_t> protectedMessage,
                                                            const std::shared_ptr<CRNFullIdentity>& identity,
                                                            CRNError* error) {
  if (refuseNull(identity.get(), identity.get(), error)) return std::nullopt;
  std::optional<CRNFullIdentity::State> state = identity->state(error);
  if (!state) return std::nullopt;
  auto privateKey = fmt::rawPrivateKeyBytes(state->agreementKey);
  if (!privateKey) {
    setCRNError(error, kCRNErrorInternal, "cannot read the identity's agreement key");
    return std::nullopt;
  }
  // Derived from the private agreement key under its own info label, so the hash can be recomputed
  // only with this identity's key, and two identities get different hashes for one message.
  auto hashKey = fmt::hkdfSHA256(privateKey->view(), {}, textBytes(fmt::kProtectedMessageHashInfo), 32);
  if (!hashKey) {
    setCRNError(error, kCRNErrorInternal, "cannot derive the hash key");
    return std::nullopt;
  }
  SecretBytes key(std::move(hashKey).value());
  // Covers the bytes as given, without parsing them, so malformed or short input gets a hash too.
  // The same identity and bytes give the same result each time.
  auto hash = fmt::hmacSHA256(key.view(), protectedMessage);
  if (!hash) {
    setCRNError(error, kCRNErrorInternal, "cannot hash the message");
    return std::nullopt;
  }
  return std::move(hash).value();
}
