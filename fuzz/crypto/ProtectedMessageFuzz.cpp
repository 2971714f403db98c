// Feeds bytes to verify-and-expose as a message from a fixed sender to a fixed recipient, and to
// the message hash. A message that opens must hash alike twice; one that does not must come with
// an error code and a reason and leave the output untouched.
//
// Byte 0 (modulo 4) picks what the rest is. 0: the message as it stands (the tag stops nearly
// all of it). 1: the plaintext inside the envelope (the sender's fingerprint, the signature, the
// payload), sealed here with a fixed ephemeral key and nonce under a tag that passes, so that the
// checks behind the tag are reached. 2: the same behind the sender's true fingerprint, so that
// the signature check is reached. 3: a payload, signed and sealed here as the sender would, which
// must open to that payload.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>
#include <vector>

#include "platform/crypto/AesGcm.h"
#include "platform/crypto/Cryptone.h"
#include "platform/crypto/Curve25519Keys.h"
#include "platform/crypto/Hkdf.h"
#include "platform/crypto/KeyAgreement.h"
#include "platform/crypto/ProtectedMessageFormat.h"
#include "platform/crypto/PublicKeySignature.h"

namespace {

namespace fmt = hvx::crypto;

// The fixed identities the seeds were sealed with (76-byte full-identity form, class D).
std::shared_ptr<CRNFullIdentity> fixedIdentity(uint8_t signingByte, uint8_t agreementByte) {
  std::vector<uint8_t> data = {'C', 'R', 'N', 'F', 0x01, 0x01, 'D', 0x00, 0x00, 0x20};
  data.insert(data.end(), 32, signingByte);
  data.push_back(0x00);
  data.push_back(0x20);
  data.insert(data.end(), 32, agreementByte);
  auto identity = CRNFullIdentityCreateFromData(data, nullptr);
  if (!identity) abort();
  return identity;
}

fmt::ByteView textBytes(std::string_view text) { return {reinterpret_cast<const uint8_t*>(text.data()), text.size()}; }

void append(std::vector<uint8_t>& out, fmt::ByteView bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

// Made once: the keys and the envelope's fixed parts (a fuzz target need not be unpredictable).
struct ProtectedMessageFuzzKeys {
  std::shared_ptr<CRNFullIdentity> sender = fixedIdentity(0x11, 0x22);
  std::shared_ptr<CRNFullIdentity> recipient = fixedIdentity(0x33, 0x44);
  std::shared_ptr<CRNPublicIdentity> senderPublic = CRNPublicIdentityCopyFromPrivate(sender, nullptr);
  std::shared_ptr<CRNPublicIdentity> recipientPublic = CRNPublicIdentityCopyFromPrivate(recipient, nullptr);
  fmt::KeyRef senderSigning;
  std::vector<uint8_t> ephemeralPublic;
  std::vector<uint8_t> sealingKey;
  std::vector<uint8_t> associatedData;
  std::array<uint8_t, fmt::kProtectedMessageNonceLength> nonce{};

  ProtectedMessageFuzzKeys() {
    if (!senderPublic || !recipientPublic) abort();
    std::optional<CRNFullIdentity::State> state = sender->state(nullptr);
    if (!state) abort();
    senderSigning = state->signingKey;
    const std::vector<uint8_t> ephemeralBytes(fmt::kCurve25519KeyLength, 0x55);
    auto ephemeral = fmt::curvePrivateKeyFromBytes(fmt::CurveKeyType::x25519, ephemeralBytes);
    if (!ephemeral) abort();
    auto raw = fmt::rawPublicKeyBytes(*ephemeral);
    auto secret = fmt::x25519SharedSecret(*ephemeral, recipientPublic->agreementKey());
    if (!raw || !secret) abort();
    ephemeralPublic = *raw;
    // The recipient's X25519 public key: the second key of its 66-byte public data.
    const fmt::ByteView agreement =
        fmt::ByteView(recipientPublic->publicData()).subspan(2 + fmt::kCurve25519KeyLength, fmt::kCurve25519KeyLength);
    std::vector<uint8_t> salt = ephemeralPublic;
    append(salt, agreement);
    auto key = fmt::hkdfSHA256(*secret, salt, textBytes(fmt::kProtectedMessageKeyInfo), fmt::kAESGCMKeyLength);
    if (!key) abort();
    sealingKey = *key;
    associatedData = {fmt::kProtectedMessageVersion, fmt::kProtectedMessageSuite};
    append(associatedData, ephemeralPublic);
    append(associatedData, recipientPublic->fingerprint());
    nonce.fill(0x66);
  }

  // The whole message around `inner` (fingerprint, signature and payload), under a tag that passes.
  std::vector<uint8_t> seal(fmt::ByteView inner) const {
    auto sealed = fmt::aesGCMSeal(sealingKey, nonce, associatedData, inner);
    if (!sealed) abort();
    std::vector<uint8_t> out = {fmt::kProtectedMessageVersion, fmt::kProtectedMessageSuite};
    append(out, ephemeralPublic);
    append(out, nonce);
    append(out, *sealed);
    return out;
  }

  // The plaintext a sender puts inside for `payload`: its fingerprint, its signature, the payload.
  std::vector<uint8_t> signedInner(fmt::ByteView payload) const {
    std::vector<uint8_t> signedBytes(textBytes(fmt::kProtectedMessageSignaturePrefix).begin(),
                                     textBytes(fmt::kProtectedMessageSignaturePrefix).end());
    append(signedBytes, recipientPublic->fingerprint());
    append(signedBytes, ephemeralPublic);
    append(signedBytes, payload);
    auto signature = fmt::signMessage(senderSigning, fmt::SignatureDigest::none, signedBytes);
    if (!signature) abort();
    std::vector<uint8_t> inner = senderPublic->fingerprint();
    append(inner, *signature);
    append(inner, payload);
    return inner;
  }
};

const ProtectedMessageFuzzKeys& protectedMessageFuzzKeys() {
  static const ProtectedMessageFuzzKeys* keys = new ProtectedMessageFuzzKeys();
  return *keys;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const ProtectedMessageFuzzKeys& keys = protectedMessageFuzzKeys();
  const std::span<const uint8_t> rest(data + 1, size - 1);
  std::vector<uint8_t> message;
  const uint8_t mode = data[0] % 4;
  switch (mode) {
    case 0: message.assign(rest.begin(), rest.end()); break;
    case 1: message = keys.seal(rest); break;
    case 2: {
      std::vector<uint8_t> inner = keys.senderPublic->fingerprint();
      inner.insert(inner.end(), rest.begin(), rest.end());
      message = keys.seal(inner);
      break;
    }
    default: message = keys.seal(keys.signedInner(rest)); break;
  }

  std::vector<uint8_t> out = {0xab};
  CRNError error;
  if (CRNVerifyAndExposeMessage(message, keys.senderPublic, keys.recipient, out, &error)) {
    if (out.size() + fmt::kProtectedMessageOverhead - 1 != message.size() || out[0] != 0xab) abort();
  } else if (error.code == 0 || error.message.empty() || out != std::vector<uint8_t>{0xab}) {
    abort();
  }
  if (mode == 3 && std::vector<uint8_t>(out.begin() + 1, out.end()) != std::vector<uint8_t>(rest.begin(), rest.end()))
    abort();
  auto first = CRNCopyProtectedMsgHash(message, keys.recipient, nullptr);
  auto second = CRNCopyProtectedMsgHash(message, keys.recipient, nullptr);
  if (!first || first != second || first->size() != 32) abort();
  return 0;
}
