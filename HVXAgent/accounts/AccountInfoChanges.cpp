/*
 * Decides whether a proposed set of account info entries would alter what is stored. The
 * dictionary check looks up each proposed key in turn, compares the two values, as sets where
 * asked, and stops at the first difference.
 */
#include "HVXAgent/accounts/AccountInfoChanges.h"

#include <algorithm>

namespace hvx::accounts {

namespace {

bool contains(const hvx::Value::Array& items, const hvx::Value& item) {
  return std::find(items.begin(), items.end(), item) != items.end();
}

bool sameElements(const hvx::Value::Array& a, const hvx::Value::Array& b) {
  // Both directions are needed: [] against [1] passes the first test and fails the second. [1, 1,
  // 2] and [2, 1] count as the same.
  return std::all_of(a.begin(), a.end(), [&b](const hvx::Value& item) { return contains(b, item); }) &&
         std::all_of(b.begin(), b.end(), [&a](const hvx::Value& item) { return contains(a, item); });
}

}  // namespace

bool isAccountInfoRemovalMarker(const hvx::Value& value) {
  if (value.isNull()) return true;
  const std::string* text = value.stringValue();
  return text && text->empty();
}

bool accountInfoValueChanges(const hvx::Value* stored, const hvx::Value& proposed, bool asSet) {
  if (!stored || proposed.isNull()) return true;
  // This also guarantees that both sides are arrays when the set comparison below dereferences
  // them.
  if (stored->kind() != proposed.kind()) return true;
  if (asSet && proposed.kind() == hvx::Value::Kind::Array) {
    return !sameElements(*stored->arrayValue(), *proposed.arrayValue());
  }
  return !(*stored == proposed);
}

std::optional<std::string> firstChangedAccountInfoKey(const hvx::ValueDictionary& stored,
                                                      const hvx::ValueDictionary& changes,
                                                      std::span<const std::string_view> setKeys) {
  for (const auto& [key, proposed] : changes) {
    const bool asSet = std::find(setKeys.begin(), setKeys.end(), key) != setKeys.end();
    // Keys found only in `stored` are not looked at; leaving a key out of `changes` is not a
    // change.
    if (accountInfoValueChanges(stored.find(key), proposed, asSet)) return key;
  }
  return std::nullopt;
}

}  // namespace hvx::accounts
