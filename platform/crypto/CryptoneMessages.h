#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "platform/crypto/CRNError.h"
#include "platform/crypto/CRNFullIdentity.h"
#include "platform/crypto/CRNPublicIdentity.h"

// Message protection of the `Cryptone` stand-in: a payload signed by the sender's full identity
// and sealed to the recipient's public identity (docs/formats.md, "Protected messages"), and the
// per-device hash that tells a message seen before. Safe on any thread, also on one identity
// from several threads at once. Every error out-parameter may be null. A function that fails
// leaves its output buffer as it was.

// Signs `message` with `signer` and seals it for `recipient`; the protected message (the payload
// plus 158 bytes) is appended to `out`. Success: true. Failure: false, with kCRNErrorParam (a
// null identity), kCRNErrorInvalidItemRef (the signer was purged), kCRNErrorInvalidKey (a
// recipient key that gives no usable secret) or kCRNErrorInternal.
bool CRNSignAndProtectMessage(std::span<const uint8_t> message, const std::shared_ptr<CRNFullIdentity>& signer,
                              const std::shared_ptr<CRNPublicIdentity>& recipient, std::vector<uint8_t>& out,
                              CRNError* error);

// Opens a protected message sealed for `recipient` and checks that `sender` signed it for this
// recipient; the payload is appended to `out`. Success: true. Failure: false, with
// kCRNErrorParam (a null identity), kCRNErrorInvalidItemRef (the recipient was purged),
// kCRNErrorMalformedData (too short), kCRNErrorUnsupportedFormat (an unknown version or suite),
// kCRNErrorInvalidKey (an
// ephemeral key of low order), kCRNErrorAuthFailed (not sealed for this recipient, or changed),
// kCRNErrorWrongSender (sealed by another identity than `sender`), kCRNErrorBadSignature or
// kCRNErrorInternal. No byte of a message that fails is released.
bool CRNVerifyAndExposeMessage(std::span<const uint8_t> protectedMessage,
                               const std::shared_ptr<CRNPublicIdentity>& sender,
                               const std::shared_ptr<CRNFullIdentity>& recipient, std::vector<uint8_t>& out,
                               CRNError* error);

// The 32-byte hash of a protected message as `identity` sees it: the same bytes always give the
// same hash on one device, and the hashes of two devices cannot be matched with each other. The
// message is not parsed. Success: the hash. Failure: none, with kCRNErrorParam (a null
// identity), kCRNErrorInvalidItemRef (purged) or kCRNErrorInternal.
std::optional<std::vector<uint8_t>> CRNCopyProtectedMsgHash(std::span<const uint8_t> protectedMessage,
                                                            const std::shared_ptr<CRNFullIdentity>& identity,
                                                            CRNError* error);
