#pragma once

#include <optional>
#include <string>

#include "platform/value/Value.h"
#include "platform/value/ValueDictionary.h"

// Reading the account infos the paired device sends, and rewriting their sentinel alias into
// this pair's phone number. Pure functions over values from the peer: a value of the wrong kind
// counts as absent. Any queue.
namespace hvx::lifecycle::sync {

// The alias string of one alias entry; none for an entry that is not a dictionary or has no
// string alias.
std::optional<std::string> aliasOfEntry(const Value& entry);

// The first non-empty alias among the info's alias entries; none when there is none. Logs each
// alias found and each empty one.
std::optional<std::string> phoneNumberFromInfo(const ValueDictionary& phoneInfo);

// The info's alias entries in order, the sentinel entry's alias replaced by `phoneNumber` (or the
// entry dropped without one), entries without an alias dropped; with a phone number and no
// sentinel entry, a new entry for it with status 3 at the end.
Value::Array aliasEntriesWithPhoneNumber(const ValueDictionary& info, const std::optional<std::string>& phoneNumber);

// The info's vetted aliases in order, the sentinel replaced by `phoneNumber` (or dropped without
// one), empty and non-string entries dropped; `phoneNumber` appended when not yet held (ignoring
// case).
Value::Array vettedAliasesWithPhoneNumber(const ValueDictionary& info, const std::optional<std::string>& phoneNumber);

// The info's string value under `key`; none when absent or of another kind.
std::optional<std::string> stringIn(const ValueDictionary& info, std::string_view key);

}  // namespace hvx::lifecycle::sync
