/*
 * Fills bodies and header maps one entry at a time, omitting a missing value and warning if the
 * caller wants that.
 */
#include "platform/messages/MessageEntries.h"

#include "platform/log/QLLog.h"

namespace hvx::messages {

void warnMissingEntry(std::string_view key, std::string_view context) {
  QLWarn("Warning, missing %@ to add to %s", key, context);
}

void addEntry(hvx::ValueDictionary& target, std::string_view key, const std::optional<hvx::Value>& value,
              std::string_view context, WhenMissing whenMissing) {
  // An explicit null counts as missing too, so it never reaches the target.
  if (!value || value->isNull()) {
    if (whenMissing == WhenMissing::Warn) warnMissingEntry(key, context);
    return;
  }
  target.set(std::string(key), *value);
}

void addHeader(HVXHTTPHeaders& target, std::string_view key, const std::optional<std::string>& value,
               std::string_view context, WhenMissing whenMissing) {
  // Only an absent optional is skipped; an empty string is still added as a header.
  if (!value) {
    if (whenMissing == WhenMissing::Warn) warnMissingEntry(key, context);
    return;
  }
  // Replaces a header of the same name, including one taken over from the base class.
  target[std::string(key)] = *value;
}

hvx::ValueDictionary pushHeadersFromHTTPHeaders(const std::optional<HVXHTTPHeaders>& headers) {
  hvx::ValueDictionary entries;
  if (!headers) return entries;
  for (const auto& [name, text] : *headers) entries.set(name, hvx::Value(text));
  return entries;
}

}  // namespace hvx::messages
