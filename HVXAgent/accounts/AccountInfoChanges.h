#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/value/Value.h"

namespace hvx::accounts {

// The comparison behind the account's defaults write. Pure; any thread.

// True for the two values that ask for a key's removal: the null marker and the empty string.
bool isAccountInfoRemovalMarker(const hvx::Value& value);

// Whether writing `proposed` over `stored` (null: the key is missing) changes the key. A missing
// key, the null marker and a value of another kind than the stored one always count as changes
// (an integer over a string with the same text, a real over an integer of the same number).
// Values of the same kind compare by value; arrays in order, except when `asSet`, where each
// element of one must be in the other, order and repeats ignored.
bool accountInfoValueChanges(const hvx::Value* stored, const hvx::Value& proposed, bool asSet = false);

// The first key of `changes`, in its order, whose value changes `stored`; none when no key does
// (also for an empty dictionary). Arrays under a key of `setKeys` compare as sets.
std::optional<std::string> firstChangedAccountInfoKey(const hvx::ValueDictionary& stored,
                                                      const hvx::ValueDictionary& changes,
                                                      std::span<const std::string_view> setKeys = {});

}  // namespace hvx::accounts
