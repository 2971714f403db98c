#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/value/ValueDictionary.h"

namespace hvx::tools {

// The admin interface of the loopback servers: bodies are XML property lists whose top is a
// dictionary, both ways; requests carry the admin token as "Authorization: Bearer <token>"
// (docs/formats.md, "Push service" and "Directory server").
struct AdminProtocol {
  static constexpr const char* kContentType = "application/x-plist";
  static constexpr size_t kMaxBodyLength = size_t{1} << 20;

  static std::string encode(const hvx::ValueDictionary& body);
  // The dictionary of a body (an empty body reads as an empty dictionary); none with a reason.
  static std::optional<hvx::ValueDictionary> decode(const std::string& body, std::string* error);
  // Whether an Authorization header carries `token`, compared in constant time.
  static bool authorized(const std::string& authorizationHeader, const std::string& token);
  // The integer under `key` of a body into `out` (left as it is when absent); false for anything
  // but an integer from `low` to `high`, with "\"KEY\" must be <what> from LOW to HIGH" in `error`.
  static bool readInteger(const hvx::ValueDictionary& body, const char* key, int64_t low, int64_t high,
                          const char* what, int64_t& out, std::string* error);
};

}  // namespace hvx::tools
