#pragma once

#include <optional>
#include <string>

#include "platform/crypto/KeyRef.h"

// The device's registration key pair, kept in the credential store (item
// "registration-key-pair" under HVXKeychainServiceName, class C; docs/formats.md). Reads the
// stored pair, or makes and stores an RSA-2048 pair when none is stored or the stored one no
// longer parses. When the application preference "RegenerateRegistrationIdentity" is YES (the
// client's "roll keys"), it makes and stores a new pair first and clears the flag once the new
// pair is stored.
//
// Success: true, with both keys, the signature (RegistrationKeyPair::signature) and
// *isMigratedSignature false (no pair of this store was carried over from another format).
// Failure: false with the outputs null; *needsMigration is true when the pair cannot be read or
// written in the current lock state or while the store upgrades (retry after the first unlock),
// false for any other failure (logged). Any thread; making a pair takes tens of milliseconds.
// Every output pointer may be null.
bool HVXVexloRegistrationCopyKeyPair(hvx::crypto::KeyRef* publicKey, hvx::crypto::KeyRef* privateKey,
                                     std::optional<std::string>* signature, bool* isMigratedSignature,
                                     bool* needsMigration);

// Whether the stored pair cannot be read in the current lock state or while the store upgrades
// (what HVXVexloRegistrationCopyKeyPair reports as "needs migration"), found with one read of the
// item and no parse. Any thread.
bool HVXVexloRegistrationKeyPairUnreadableNow();
