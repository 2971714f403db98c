#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/value/Data.h"
#include "platform/value/Value.h"

// A message's UUID travels as its 16 bytes and is shown as the 36-character text
// "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX". Pure; any thread.

// The 16 bytes of a UUID in that text form (hex digits of either case, hyphens after the 8th,
// 12th, 16th and 20th digit); none for any other text, so nothing undefined is ever sent.
std::optional<hvx::Data> HVXGetUUIDData(std::string_view uuidString);

// The upper-case text of a UUID pushed as a value: its 16 bytes as data, or those bytes in
// base64 text (as some senders push them); none for anything else.
std::optional<std::string> QJUUIDPushObjectToString(const hvx::Value& pushObject);
// The upper-case text of 16 bytes; none for another length.
std::optional<std::string> QJUUIDStringFromData(const hvx::Data& bytes);
