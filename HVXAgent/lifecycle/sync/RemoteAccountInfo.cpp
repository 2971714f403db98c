/*
 * Reads the account infos sent by the paired device and rewrites their alias lists. The phone info
 * yields the phone number, which then takes the sentinel's place in the VexloID account's aliases
 * and vetted aliases. The rewriting functions build new arrays and leave the info they are given
 * unchanged, so the caller has to store the results.
 */
#include "HVXAgent/lifecycle/sync/RemoteAccountInfo.h"

#include <algorithm>

#include "platform/foundation/HVXServiceDefaultsKeys.h"
#include "platform/log/QLLog.h"
#include "platform/log/TruncatedLoggingString.h"
#include "platform/strings/AsciiCase.h"

namespace hvx::lifecycle::sync {
namespace {

bool isSentinel(std::string_view alias) { return asciiEqualIgnoringCase(alias, kHVXServiceDefaultsSentinelAlias); }

}  // namespace

std::optional<std::string> stringIn(const ValueDictionary& info, std::string_view key) {
  const Value* value = info.find(key);
  const std::string* text = value ? value->stringValue() : nullptr;
  return text ? std::optional<std::string>(*text) : std::nullopt;
}

std::optional<std::string> aliasOfEntry(const Value& entry) {
  const ValueDictionary* fields = entry.dictionaryValue();
  return fields ? stringIn(*fields, kHVXServiceDefaultsAliasKey) : std::nullopt;
}

std::optional<std::string> phoneNumberFromInfo(const ValueDictionary& phoneInfo) {
  const Value* aliases = phoneInfo.find(kHVXServiceDefaultsAliasesKey);
  if (!aliases || !aliases->arrayValue()) return std::nullopt;
  for (const Value& entry : *aliases->arrayValue()) {
    const std::optional<std::string> alias = aliasOfEntry(entry);
    // Because empty aliases are skipped, a returned number is never empty, and the rewriting
    // functions need only test whether there is one.
    if (!alias || alias->empty()) {
      QLLog("Empty phone number alias");
      continue;
    }
    QLLog("Retrieved phone number alias %@", QLTruncatedLoggingStringForString(*alias));
    return alias;
  }
  return std::nullopt;
}

Value::Array aliasEntriesWithPhoneNumber(const ValueDictionary& info, const std::optional<std::string>& phoneNumber) {
  Value::Array rebuilt;
  bool replacedSentinel = false;
  const Value* aliases = info.find(kHVXServiceDefaultsAliasesKey);
  if (aliases && aliases->arrayValue()) {
    for (const Value& entry : *aliases->arrayValue()) {
      const std::optional<std::string> alias = aliasOfEntry(entry);
      if (!alias) continue;
      if (!isSentinel(*alias)) {
        rebuilt.push_back(entry);
        continue;
      }
      if (!phoneNumber) {
        QLLog("No phone number alias, stripping sentinel");
        continue;
      }
      // The entry is known to be a dictionary, since aliasOfEntry found text in it. Copying it
      // whole keeps its other fields beside the new alias.
      ValueDictionary replaced = *entry.dictionaryValue();
      replaced.set(std::string(kHVXServiceDefaultsAliasKey), Value(*phoneNumber));
      rebuilt.emplace_back(std::move(replaced));
      replacedSentinel = true;
    }
  }
  // Given "555", a list of the sentinel and "a" has already become "555", "a" and gets nothing
  // more, while a list of just "a" becomes "a", "555" here.
  if (phoneNumber && !replacedSentinel) {
    rebuilt.emplace_back(ValueDictionary{{std::string(kHVXServiceDefaultsAliasKey), Value(*phoneNumber)},
                                         {std::string(kHVXServiceDefaultsAliasStatusKey), Value(int64_t{3})}});
  }
  return rebuilt;
}

Value::Array vettedAliasesWithPhoneNumber(const ValueDictionary& info, const std::optional<std::string>& phoneNumber) {
  Value::Array rebuilt;
  const Value* vetted = info.find(kHVXServiceDefaultsVettedAliasesKey);
  if (vetted && vetted->arrayValue()) {
    for (const Value& value : *vetted->arrayValue()) {
      const std::string* alias = value.stringValue();
      if (!alias || alias->empty()) continue;
      if (!isSentinel(*alias)) {
        rebuilt.push_back(value);
      } else if (phoneNumber) {
        rebuilt.emplace_back(*phoneNumber);
      }
    }
  }
  if (phoneNumber) {
    const bool held = std::any_of(rebuilt.begin(), rebuilt.end(), [&](const Value& value) {
      // The dereference relies on `rebuilt` holding nothing but strings, which the loop above
      // ensures. If the sentinel was replaced, the number is found here and not added twice.
      return asciiEqualIgnoringCase(*value.stringValue(), *phoneNumber);
    });
    if (!held) rebuilt.emplace_back(*phoneNumber);
  }
  return rebuilt;
}

}  // namespace hvx::lifecycle::sync
