#pragma once

#include <optional>
#include <string>

#include "platform/value/Value.h"

namespace hvx::pushd {

// The admin interface's bodies: XML property lists whose top is a dictionary, both ways
// (docs/formats.md, "Push service", admin interface). Requests carry the admin token as
// "Authorization: Bearer <token>".
struct AdminProtocol {
  static constexpr const char* kContentType = "application/x-plist";
  static constexpr size_t kMaxBodyLength = size_t{1} << 20;

  static std::string encode(const hvx::ValueDictionary& body);
  // The dictionary of a body (an empty body reads as an empty dictionary); none with a reason.
  static std::optional<hvx::ValueDictionary> decode(const std::string& body, std::string* error);
};

}  // namespace hvx::pushd
