#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace hvx::crypto {

// The layout of a protected message (docs/formats.md, "Protected messages"):
//   version 0x01 | suite 0x01 | ephemeral X25519 public key (32) | GCM nonce (12) |
//   AES-256-GCM ciphertext of [sender fingerprint (32) | Ed25519 signature (64) | payload] | tag (16)
inline constexpr uint8_t kProtectedMessageVersion = 0x01;
inline constexpr uint8_t kProtectedMessageSuite = 0x01;
inline constexpr size_t kProtectedMessageHeaderLength = 2;
inline constexpr size_t kProtectedMessageEphemeralLength = 32;
inline constexpr size_t kProtectedMessageNonceLength = 12;
inline constexpr size_t kProtectedMessageFingerprintLength = 32;
inline constexpr size_t kProtectedMessageSignatureLength = 64;
inline constexpr size_t kProtectedMessageTagLength = 16;
inline constexpr size_t kProtectedMessageOverhead = kProtectedMessageHeaderLength + kProtectedMessageEphemeralLength +
                                                    kProtectedMessageNonceLength + kProtectedMessageFingerprintLength +
                                                    kProtectedMessageSignatureLength + kProtectedMessageTagLength;
static_assert(kProtectedMessageOverhead == 158);

// Domain-separation texts of the key derivation, the signature and the message hash.
inline constexpr std::string_view kProtectedMessageKeyInfo = "CRN1/protect";
inline constexpr std::string_view kProtectedMessageSignaturePrefix = "CRN1/sign";
inline constexpr std::string_view kProtectedMessageHashInfo = "CRN1/msghash";

}  // namespace hvx::crypto
