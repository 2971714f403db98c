#pragma once

#include <optional>

#include "platform/value/Value.h"

// Upgrades of a stored registration blob dictionary to the current version. Pure apart from
// logging; any thread.

// The blob brought from its stored version ("version", absent counting as 0) to the current
// one, step by step; none for a null or empty dictionary, a version above the current one, or
// a step that cannot run. A version from 1 to the current one is returned as it is.
std::optional<hvx::ValueDictionary> HVXRegistrationKeychainUpgradeBlob(const hvx::ValueDictionary* dictionary);

// Version 0 (one registration dictionary) to version 1: two entries of the V0 keys, for the
// calling service type ("Pellux") first and the messaging type ("Qalmo") second, each with
// "main-id" from "phone-number", for an account also "profile-id" from "user-id", and the whole
// V0 dictionary under "migrated-v0-dictionary". None for a null or empty dictionary.
std::optional<hvx::ValueDictionary> HVXRegistrationKeychainUpgradeV0ToV1(const hvx::ValueDictionary* dictionary);
