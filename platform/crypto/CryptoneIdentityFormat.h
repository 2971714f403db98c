#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/crypto/CRNError.h"
#include "platform/crypto/CRNProtClass.h"
#include "platform/crypto/SecretBytes.h"

namespace hvx::crypto {

// The byte layouts of Cryptone identities (docs/formats.md, "Message-protection identities").
//
// Public identity data, 66 bytes, the form registered with the directory and given to peers:
//   version 0x01 | suite 0x01 | Ed25519 public key (32) | X25519 public key (32)
// Full identity, 76 bytes, the form the key manager keeps in the credential store:
//   "CRNF" | version 0x01 | suite 0x01 | protection class | 0x00 |
//   u16 BE 32 | Ed25519 seed (32) | u16 BE 32 | X25519 private key (32)
//
// The decoders accept exactly these bytes and nothing else, so an accepted input always
// encodes back to itself.

inline constexpr uint8_t kCryptoneFormatVersion = 0x01;
inline constexpr uint8_t kCryptoneSuiteCurve25519 = 0x01;  // Ed25519 + X25519, HKDF-SHA256, AES-256-GCM
inline constexpr size_t kCryptoneKeyLength = 32;
inline constexpr size_t kCryptonePublicIdentityLength = 66;
inline constexpr size_t kCryptoneFullIdentityLength = 76;
inline constexpr std::array<uint8_t, 4> kCryptoneFullIdentityMagic = {'C', 'R', 'N', 'F'};

using CryptoneKeyBytes = std::array<uint8_t, kCryptoneKeyLength>;

struct PublicIdentityFields {
  CryptoneKeyBytes signingKey{};    // Ed25519 public key
  CryptoneKeyBytes agreementKey{};  // X25519 public key
};

struct FullIdentityFields {
  CRNProtClass protClass = CRNProtClass::D;
  SecretBytes signingSeed;    // Ed25519 private key (seed), 32 bytes
  SecretBytes agreementKey;   // X25519 private key, 32 bytes
};

// Success: the 66 bytes.
std::vector<uint8_t> encodePublicIdentity(const PublicIdentityFields& fields);

// Success: the fields; the keys are not yet checked as curve points. Failure: none, with
// kCRNErrorMalformedData (any length but 66) or kCRNErrorUnsupportedFormat (version or suite).
std::optional<PublicIdentityFields> decodePublicIdentity(std::span<const uint8_t> bytes, CRNError* error);

// REQUIRES: both keys are 32 bytes. Success: the 76 bytes, which hold private keys.
std::vector<uint8_t> encodeFullIdentity(const FullIdentityFields& fields);

// Success: the fields. Failure: none, with kCRNErrorMalformedData (truncated, extended, wrong
// magic, a key length other than 32, a non-zero reserved byte, an unknown protection class),
// kCRNErrorUnsupportedFormat (version or suite) or kCRNErrorInvalidKey (an all-zero private
// key, which no generator produces and a wiped buffer does).
std::optional<FullIdentityFields> decodeFullIdentity(std::span<const uint8_t> bytes, CRNError* error);

}  // namespace hvx::crypto
