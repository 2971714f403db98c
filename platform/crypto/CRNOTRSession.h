#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "platform/crypto/CRNError.h"
#include "platform/crypto/CRNFullIdentity.h"
#include "platform/crypto/CRNProtClass.h"
#include "platform/crypto/CRNPublicIdentity.h"

// The OTR session primitives of the message-protection library: an X25519 exchange between two
// devices' identities, authenticated by their Ed25519 signatures and their static X25519 keys,
// that yields AES-256-GCM session keys. A session serialises to bytes and is rebuilt from them;
// every created or rebuilt session draws a fresh random epoch that its messages carry, so a
// session rebuilt twice from one blob never reuses a nonce, and the receiver keeps a replay
// window per epoch. Layout and status codes: docs/formats.md, "OTR sessions".
//
// Every function is safe on any thread; one session may be used from several threads at once
// (it takes its own short lock). A function that fails leaves its output buffer as it was.
class CRNOTRSession;

// Status codes of the session operations (0 is success).
inline constexpr int32_t kCRNOTRStatusParam = -50;                // null session or argument
inline constexpr int32_t kCRNOTRStatusPurged = -25304;            // the own identity was purged
inline constexpr int32_t kCRNOTRStatusClassLocked = -25308;       // the own identity's class is locked
inline constexpr int32_t kCRNOTRStatusMalformed = -26275;         // bytes of the wrong length or layout
inline constexpr int32_t kCRNOTRStatusUnsupported = -26274;       // an unknown version or packet type
inline constexpr int32_t kCRNOTRStatusInvalidKey = -26273;        // a peer key no real device holds
inline constexpr int32_t kCRNOTRStatusInternal = -26272;          // the crypto backend failed
inline constexpr int32_t kCRNOTRStatusAuthFailed = -26271;        // a message or confirmation that does not open
inline constexpr int32_t kCRNOTRStatusBadSignature = -26269;      // a handshake packet not signed by the peer
inline constexpr int32_t kCRNOTRStatusReplayed = -26268;          // a message already opened (or too old)
inline constexpr int32_t kCRNOTRStatusNotReady = -26267;          // the handshake is not complete
inline constexpr int32_t kCRNOTRStatusUnexpectedPacket = -26266;  // a handshake packet the state does not await

// Whether the protection class of an identity is locked now. The daemon installs the lock state
// of its system monitor; without a query nothing is locked. Any thread.
void CRNOTRSetProtClassLockedQuery(std::function<bool(CRNProtClass)> query);

// A new session between `own` and the paired device's `peer`, not yet negotiated. `flags` is
// kept for callers and carries no meaning here. Success: the session. Failure: null, with
// kCRNErrorParam (a null identity), kCRNErrorInvalidItemRef (own purged),
// kCRNErrorInteractionNotAllowed (own identity's class locked) or kCRNErrorInternal.
std::shared_ptr<CRNOTRSession> CRNFullIdentityCreateOTRSessionWithFlags(const std::shared_ptr<CRNFullIdentity>& own,
                                                                        const std::shared_ptr<CRNPublicIdentity>& peer,
                                                                        uint32_t flags, CRNError* error);

// Rebuilds a session from CRNOTRSAppendSerialization's bytes, strictly, with a fresh epoch.
// Success: the session. Failure: null, with kCRNErrorMalformedData, kCRNErrorUnsupportedFormat,
// kCRNErrorInvalidKey or kCRNErrorInternal.
std::shared_ptr<CRNOTRSession> CRNOTRSessionCreateFromData(std::span<const uint8_t> data, CRNError* error);

// Appends the session's serialisation (the own identity's private keys and the session keys
// included: for the credential store only). Answers 0 or a status.
int32_t CRNOTRSAppendSerialization(const std::shared_ptr<CRNOTRSession>& session, std::vector<uint8_t>& buffer);

// Appends the first handshake packet, leaving the session waiting for the reply (any earlier
// handshake or keys are dropped). Answers 0 or a status.
int32_t CRNOTRSAppendStartPacket(const std::shared_ptr<CRNOTRSession>& session, std::vector<uint8_t>& buffer);
// Appends a packet that starts the handshake anew on an existing session: the session re-keys
// when the peer answers. Answers 0 or a status.
int32_t CRNOTRSAppendRestartPacket(const std::shared_ptr<CRNOTRSession>& session, std::vector<uint8_t>& buffer);

// Takes one handshake packet of the peer and appends the reply, which is empty when this side
// has nothing to say (an empty packet is accepted too and answers nothing). Answers 0 or a
// status; a failed packet leaves the session as it was.
int32_t CRNOTRSProcessPacket(const std::shared_ptr<CRNOTRSession>& session, std::span<const uint8_t> packet,
                             std::vector<uint8_t>& buffer);

// Whether the handshake is complete (false for null).
bool CRNOTRSGetIsReadyForMessages(const std::shared_ptr<CRNOTRSession>& session);

// Protects a message for the peer (kCRNOTRStatusNotReady before the handshake completes).
int32_t CRNOTRSSignAndProtectMessage(const std::shared_ptr<CRNOTRSession>& session, std::span<const uint8_t> message,
                                     std::vector<uint8_t>& buffer);
// Opens a message the peer protected, once: a replay answers kCRNOTRStatusReplayed.
int32_t CRNOTRSVerifyAndExposeMessage(const std::shared_ptr<CRNOTRSession>& session, std::span<const uint8_t> message,
                                      std::vector<uint8_t>& buffer);
