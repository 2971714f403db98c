#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/value/Data.h"

// The 16 bytes of a GUID's text: 32 hexadecimal digits of either case, dashes anywhere skipped
// ("8-4-4-4-12" as StringGUID writes it). None for any other character, an odd digit count or
// other than 16 bytes. Any thread.
std::optional<hvx::Data> GUIDBytesFromText(std::string_view text);

// The upper-case "8-4-4-4-12" text of a GUID's 16 bytes, as StringGUID writes it; the digits of
// every byte (dashes after bytes 4, 6, 8 and 10) for any other count. Any thread.
std::string GUIDTextFromBytes(const hvx::Data& bytes);
