#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/value/Value.h"

// Debugging overrides that weaken, force or purge state, read from a preference domain on
// every call (a change on disk is seen at the next call). A value counts only while the
// domain's file belongs to this process's user or to root and is not writable by group or
// others (PreferenceStore::trustedValueForKey); otherwise, and when the key is absent or of
// another kind, each read answers its default, and one warning names the refused file.
// Any thread.
namespace hvx {

// The value under `key`; none when absent or refused.
std::optional<Value> trustedDomainValueForKey(std::string_view domain, std::string_view key);
// A boolean; NO otherwise.
bool trustedDomainBoolForKey(std::string_view domain, std::string_view key);
// An integer; 0 otherwise.
int64_t trustedDomainIntForKey(std::string_view domain, std::string_view key);
// `seconds` times a scale under `key` that may only shorten a wait: a real or integer number
// above 0 and at most 1; any other value, or none, leaves `seconds` as it is.
double trustedDomainShortenedSeconds(std::string_view domain, std::string_view key, double seconds);

}  // namespace hvx
