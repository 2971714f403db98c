#pragma once

// Sealing a payload for one recipient device with CRNSignAndProtectMessage and opening it with
// CRNVerifyAndExposeMessage, each beside the same steps in raw OpenSSL (docs/formats.md,
// "Protected messages"): sealing is an ephemeral X25519 key and agreement, HKDF-SHA256, an
// Ed25519 signature over what the layout signs and AES-256-GCM with its associated data;
// opening is the agreement with the ephemeral key, HKDF-SHA256, the GCM open and the signature
// check. The raw halves hold their keys as OpenSSL objects made beforehand; the identities'
// halves pay for what they do per message. Shared by the crypto and the message-path
// benchmarks, which register the sizes they measure.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/crypto/Cryptone.h"
#include "platform/crypto/ProtectedMessageFormat.h"

namespace hvx::bench {

namespace protected_message {

using Bytes = std::vector<uint8_t>;
namespace fmt = hvx::crypto;

// A sender and a recipient device, and the OpenSSL keys the raw halves use.
struct Devices {
  std::shared_ptr<CRNFullIdentity> sender = CRNFullIdentityCreateWithProtClass(CRNProtClass::D, nullptr);
  std::shared_ptr<CRNFullIdentity> recipient = CRNFullIdentityCreateWithProtClass(CRNProtClass::D, nullptr);
  std::shared_ptr<CRNPublicIdentity> senderPublic = CRNPublicIdentityCopyFromPrivate(sender, nullptr);
  std::shared_ptr<CRNPublicIdentity> recipientPublic = CRNPublicIdentityCopyFromPrivate(recipient, nullptr);
  EVP_PKEY* senderSigning = nullptr;       // Ed25519 private
  EVP_PKEY* senderVerifying = nullptr;     // Ed25519 public
  EVP_PKEY* recipientAgreement = nullptr;  // X25519 public
  EVP_PKEY* recipientPrivate = nullptr;    // X25519 private
  Bytes recipientAgreementBytes;
  Bytes senderFingerprint;
  Bytes recipientFingerprint;

  Devices() {
    // Offsets of the full identity's and the public data's layouts (docs/formats.md).
    Bytes senderFull, recipientFull;
    CRNFIAppendSerialization(sender, senderFull, nullptr);
    CRNFIAppendSerialization(recipient, recipientFull, nullptr);
    senderSigning = EVP_PKEY_new_raw_private_key_ex(nullptr, "ED25519", nullptr, senderFull.data() + 10, 32);
    recipientPrivate = EVP_PKEY_new_raw_private_key_ex(nullptr, "X25519", nullptr, recipientFull.data() + 44, 32);
    const Bytes& senderData = senderPublic->publicData();
    senderVerifying = EVP_PKEY_new_raw_public_key_ex(nullptr, "ED25519", nullptr, senderData.data() + 2, 32);
    const Bytes& recipientData = recipientPublic->publicData();
    recipientAgreement = EVP_PKEY_new_raw_public_key_ex(nullptr, "X25519", nullptr, recipientData.data() + 34, 32);
    recipientAgreementBytes.assign(recipientData.begin() + 34, recipientData.end());
    senderFingerprint = senderPublic->fingerprint();
    recipientFingerprint = recipientPublic->fingerprint();
  }
  ~Devices() {
    for (EVP_PKEY* key : {senderSigning, senderVerifying, recipientAgreement, recipientPrivate}) EVP_PKEY_free(key);
  }
  Devices(const Devices&) = delete;
  Devices& operator=(const Devices&) = delete;
};

inline const Devices& devices() {
  static const Devices d;
  return d;
}

// The chunks one after another in a buffer sized once (g++ 12 at -O3 misjudges the bounds of a
// small buffer grown by insert).
struct Chunk {
  const void* bytes;
  size_t size;
};
inline Bytes concatenated(std::initializer_list<Chunk> chunks) {
  size_t size = 0;
  for (const Chunk& chunk : chunks) size += chunk.size;
  Bytes out(size);
  size_t at = 0;
  for (const Chunk& chunk : chunks) {
    if (chunk.size) std::memcpy(out.data() + at, chunk.bytes, chunk.size);
    at += chunk.size;
  }
  return out;
}

// HKDF-SHA256(secret, salt = E ‖ R's X25519 key, info) into `key` (32 bytes).
inline bool deriveKey(const unsigned char* secret, const unsigned char* ephemeral, unsigned char* key) {
  const Devices& d = devices();
  unsigned char salt[64];
  std::memcpy(salt, ephemeral, 32);
  std::memcpy(salt + 32, d.recipientAgreementBytes.data(), 32);
  EVP_PKEY_CTX* hkdf = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  size_t keyLength = 32;
  const bool ok = EVP_PKEY_derive_init(hkdf) > 0 && EVP_PKEY_CTX_set_hkdf_md(hkdf, EVP_sha256()) > 0 &&
                  EVP_PKEY_CTX_set1_hkdf_key(hkdf, secret, 32) > 0 &&
                  EVP_PKEY_CTX_set1_hkdf_salt(hkdf, salt, sizeof salt) > 0 &&
                  EVP_PKEY_CTX_add1_hkdf_info(hkdf, reinterpret_cast<const unsigned char*>(fmt::kProtectedMessageKeyInfo.data()),
                                              static_cast<int>(fmt::kProtectedMessageKeyInfo.size())) > 0 &&
                  EVP_PKEY_derive(hkdf, key, &keyLength) > 0;
  EVP_PKEY_CTX_free(hkdf);
  return ok;
}

inline bool agree(EVP_PKEY* own, EVP_PKEY* peer, unsigned char* secret) {
  EVP_PKEY_CTX* derive = EVP_PKEY_CTX_new(own, nullptr);
  size_t secretLength = 32;
  const bool ok = EVP_PKEY_derive_init(derive) > 0 && EVP_PKEY_derive_set_peer(derive, peer) > 0 &&
                  EVP_PKEY_derive(derive, secret, &secretLength) > 0;
  EVP_PKEY_CTX_free(derive);
  return ok;
}

// "CRN1/sign" ‖ fp(R) ‖ E ‖ payload, and the associated data 01 01 ‖ E ‖ fp(R).
inline Bytes signedBytes(const unsigned char* ephemeral, const Bytes& payload) {
  return concatenated({{fmt::kProtectedMessageSignaturePrefix.data(), fmt::kProtectedMessageSignaturePrefix.size()},
                       {devices().recipientFingerprint.data(), 32},
                       {ephemeral, 32},
                       {payload.data(), payload.size()}});
}
inline Bytes associatedData(const unsigned char* ephemeral) {
  const uint8_t head[] = {fmt::kProtectedMessageVersion, fmt::kProtectedMessageSuite};
  return concatenated({{head, 2}, {ephemeral, 32}, {devices().recipientFingerprint.data(), 32}});
}

// The raw seal of `payload` in the protected-message layout; empty when a step failed.
inline Bytes rawSeal(const Bytes& payload) {
  const Devices& d = devices();
  Bytes out(fmt::kProtectedMessageOverhead + payload.size());
  EVP_PKEY* ephemeral = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
  unsigned char* e = out.data() + 2;
  unsigned char* nonce = e + 32;
  unsigned char* sealed = nonce + 12;
  size_t eLength = 32;
  unsigned char secret[32], key[32], signature[64];
  size_t signatureLength = sizeof signature;
  bool ok = ephemeral && EVP_PKEY_get_raw_public_key(ephemeral, e, &eLength) > 0 &&
            agree(ephemeral, d.recipientAgreement, secret) && deriveKey(secret, e, key);
  EVP_PKEY_free(ephemeral);
  if (ok) {
    const Bytes toSign = signedBytes(e, payload);
    EVP_MD_CTX* sign = EVP_MD_CTX_new();
    ok = EVP_DigestSignInit(sign, nullptr, nullptr, nullptr, d.senderSigning) > 0 &&
         EVP_DigestSign(sign, signature, &signatureLength, toSign.data(), toSign.size()) > 0 &&
         RAND_bytes(nonce, 12) > 0;
    EVP_MD_CTX_free(sign);
  }
  if (ok) {
    const Bytes inner = concatenated({{d.senderFingerprint.data(), 32}, {signature, 64}, {payload.data(), payload.size()}});
    const Bytes aad = associatedData(e);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0, last = 0;
    ok = EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, nonce) > 0 &&
         EVP_EncryptUpdate(ctx, nullptr, &n, aad.data(), static_cast<int>(aad.size())) > 0 &&
         EVP_EncryptUpdate(ctx, sealed, &n, inner.data(), static_cast<int>(inner.size())) > 0 &&
         EVP_EncryptFinal_ex(ctx, sealed + n, &last) > 0 &&
         EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, sealed + inner.size()) > 0;
    EVP_CIPHER_CTX_free(ctx);
  }
  if (!ok) return {};
  out[0] = fmt::kProtectedMessageVersion;
  out[1] = fmt::kProtectedMessageSuite;
  return out;
}

// The raw open of a protected message into `payload`; false when a step or a check failed.
inline bool rawOpen(const Bytes& message, Bytes& payload) {
  const Devices& d = devices();
  if (message.size() < fmt::kProtectedMessageOverhead) return false;
  const unsigned char* e = message.data() + 2;
  const unsigned char* nonce = e + 32;
  const unsigned char* sealed = nonce + 12;
  const size_t sealedLength = message.size() - 46 - 16;
  unsigned char secret[32], key[32];
  EVP_PKEY* ephemeral = EVP_PKEY_new_raw_public_key_ex(nullptr, "X25519", nullptr, e, 32);
  bool ok = ephemeral && agree(d.recipientPrivate, ephemeral, secret) && deriveKey(secret, e, key);
  EVP_PKEY_free(ephemeral);
  if (!ok) return false;
  Bytes inner(sealedLength);
  const Bytes aad = associatedData(e);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  Bytes tag(message.end() - 16, message.end());
  ok = EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, nonce) > 0 &&
       EVP_DecryptUpdate(ctx, nullptr, &n, aad.data(), static_cast<int>(aad.size())) > 0 &&
       EVP_DecryptUpdate(ctx, inner.data(), &n, sealed, static_cast<int>(sealedLength)) > 0 &&
       EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag.data()) > 0 &&
       EVP_DecryptFinal_ex(ctx, inner.data() + n, &n) > 0;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok || std::memcmp(inner.data(), d.senderFingerprint.data(), 32) != 0) return false;
  payload.assign(inner.begin() + 96, inner.end());
  const Bytes toVerify = signedBytes(e, payload);
  EVP_MD_CTX* verify = EVP_MD_CTX_new();
  ok = EVP_DigestVerifyInit(verify, nullptr, nullptr, nullptr, d.senderVerifying) > 0 &&
       EVP_DigestVerify(verify, inner.data() + 32, 64, toVerify.data(), toVerify.size()) > 0;
  EVP_MD_CTX_free(verify);
  return ok;
}

inline void SignAndProtect(benchmark::State& state, size_t size) {
  const Bytes payload(size, 7);
  for (auto _ : state) {
    Bytes out;
    if (!CRNSignAndProtectMessage(payload, devices().sender, devices().recipientPublic, out, nullptr)) {
      state.SkipWithError("CRNSignAndProtectMessage failed");
      return;
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

inline void SignAndProtect_Baseline(benchmark::State& state, size_t size) {
  const Bytes payload(size, 7);
  for (auto _ : state) {
    Bytes out = rawSeal(payload);
    if (out.empty()) {
      state.SkipWithError("a raw sealing step failed");
      return;
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

inline void VerifyAndExpose(benchmark::State& state, size_t size) {
  Bytes sealed;
  CRNSignAndProtectMessage(Bytes(size, 7), devices().sender, devices().recipientPublic, sealed, nullptr);
  for (auto _ : state) {
    Bytes out;
    if (!CRNVerifyAndExposeMessage(sealed, devices().senderPublic, devices().recipient, out, nullptr)) {
      state.SkipWithError("CRNVerifyAndExposeMessage failed");
      return;
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

// Opens what the identities sealed, so that the raw open checks the real layout.
inline void VerifyAndExpose_Baseline(benchmark::State& state, size_t size) {
  Bytes sealed;
  CRNSignAndProtectMessage(Bytes(size, 7), devices().sender, devices().recipientPublic, sealed, nullptr);
  for (auto _ : state) {
    Bytes out;
    if (!rawOpen(sealed, out) || out.size() != size) {
      state.SkipWithError("a raw opening step failed");
      return;
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

}  // namespace protected_message

// A payload size and its label in the benchmark names ("SignAndProtect/1KiB").
struct ProtectedMessageSize {
  std::string label;
  size_t bytes;
};

// Registers, for each size, the raw seal and CRNSignAndProtectMessage, and with `opening` the raw
// open and CRNVerifyAndExposeMessage; each pair named X_Baseline/label and X/label.
inline void registerProtectedMessageBenchmarks(const std::vector<ProtectedMessageSize>& sizes, bool opening) {
  namespace pm = protected_message;
  for (const ProtectedMessageSize& size : sizes) {
    const size_t bytes = size.bytes;
    benchmark::RegisterBenchmark(("SignAndProtect_Baseline/" + size.label).c_str(),
                                 [bytes](benchmark::State& state) { pm::SignAndProtect_Baseline(state, bytes); });
    benchmark::RegisterBenchmark(("SignAndProtect/" + size.label).c_str(),
                                 [bytes](benchmark::State& state) { pm::SignAndProtect(state, bytes); });
    if (!opening) continue;
    benchmark::RegisterBenchmark(("VerifyAndExpose_Baseline/" + size.label).c_str(),
                                 [bytes](benchmark::State& state) { pm::VerifyAndExpose_Baseline(state, bytes); });
    benchmark::RegisterBenchmark(("VerifyAndExpose/" + size.label).c_str(),
                                 [bytes](benchmark::State& state) { pm::VerifyAndExpose(state, bytes); });
  }
}

}  // namespace hvx::bench
