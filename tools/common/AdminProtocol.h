#pragma once

#include <cstddef>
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
};

}  // namespace hvx::tools
