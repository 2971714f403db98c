#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "platform/crypto/CRNError.h"
#include "platform/crypto/CRNFullIdentity.h"
#include "platform/crypto/CRNProtClass.h"
#include "platform/crypto/CRNPublicIdentity.h"
#include "platform/crypto/CryptoneMessages.h"

// The message-protection library (`Cryptone`) stand-in: full and public identities on Ed25519
// and X25519, their serializations, protection classes and purge. The daemon reaches these by
// name (see CryptoneSymbols.h). Every function is safe on any thread; none blocks beyond the
// identity's own short lock. Every error out-parameter may be null. A function that fails leaves
// its output buffer as it was.

// A new full identity with fresh keys and the given protection class.
// Success: the identity. Failure: null, with kCRNErrorParam (not A, C or D) or kCRNErrorInternal.
std::shared_ptr<CRNFullIdentity> CRNFullIdentityCreateWithProtClass(CRNProtClass protClass, CRNError* error);

// Rebuilds a full identity from its serialization (CRNFIAppendSerialization), strictly.
// Success: the identity. Failure: null, with kCRNErrorMalformedData, kCRNErrorUnsupportedFormat
// or kCRNErrorInvalidKey (see CryptoneIdentityFormat.h), or kCRNErrorInternal.
std::shared_ptr<CRNFullIdentity> CRNFullIdentityCreateFromData(std::span<const uint8_t> data, CRNError* error);

// Appends the identity's serialization (76 bytes, private keys included: for the credential
// store only) to `buffer`. Success: true. Failure: false, with kCRNErrorParam (null identity),
// kCRNErrorInvalidItemRef (purged) or kCRNErrorInternal.
bool CRNFIAppendSerialization(const std::shared_ptr<CRNFullIdentity>& identity, std::vector<uint8_t>& buffer,
                              CRNError* error);

// The public identity of a full identity. Success: the identity. Failure: null, with
// kCRNErrorParam (null identity) or kCRNErrorInvalidItemRef (purged).
std::shared_ptr<CRNPublicIdentity> CRNPublicIdentityCopyFromPrivate(const std::shared_ptr<CRNFullIdentity>& identity,
                                                                    CRNError* error);

// Appends the identity's 66-byte public data to `buffer`. Success: true. Failure: false, with
// kCRNErrorParam (null identity).
bool CRNPIAppendSerialization(const std::shared_ptr<CRNPublicIdentity>& identity, std::vector<uint8_t>& buffer,
                              CRNError* error);

// Builds a peer's public identity from its public data, strictly: exactly 66 bytes, version 1,
// suite 1, keys that are not small-order points. Success: the identity. Failure: null, with
// kCRNErrorMalformedData, kCRNErrorUnsupportedFormat, kCRNErrorInvalidKey or kCRNErrorInternal.
std::shared_ptr<CRNPublicIdentity> CRNPublicIdentityCreateFromData(std::span<const uint8_t> data, CRNError* error);

// Removes the identity's keys (see CRNFullIdentity.h: the stand-in keeps them only in the
// object). Success: true, also for an identity already purged. Failure: false, with
// kCRNErrorParam (null identity).
bool CRNFIPurgeFromKeychain(const std::shared_ptr<CRNFullIdentity>& identity, CRNError* error);

// The protection-class attribute of the identity's keys. Success: the class. Failure: none,
// with kCRNErrorParam (null identity) or kCRNErrorInvalidItemRef (purged).
std::optional<CRNProtClass> CRNFICopyProtClass(const std::shared_ptr<CRNFullIdentity>& identity, CRNError* error);

// Moves the identity's keys to another protection class; its serialization carries the new
// class from then on. Success: true. Failure: false, with kCRNErrorParam (null identity, or a
// class other than A, C or D) or kCRNErrorInvalidItemRef (purged).
bool CRNFIUpdateProtClass(const std::shared_ptr<CRNFullIdentity>& identity, CRNProtClass protClass, CRNError* error);
