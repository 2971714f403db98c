#pragma once

#include <optional>
#include <string>

#include "platform/value/ValueDictionary.h"

namespace platform {

// The answer to one control request: success with an optional result, or an error text.
struct ControlReply {
  bool ok = false;
  std::string error;
  std::optional<hvx::Value> result;

  static ControlReply success(std::optional<hvx::Value> result = std::nullopt) {
    return ControlReply{true, {}, std::move(result)};
  }
  static ControlReply failure(std::string error) { return ControlReply{false, std::move(error), std::nullopt}; }

  hvx::ValueDictionary toDictionary() const;

  // Success: the reply. Failure: absent with a reason ("ok" missing or not a bool). Any thread.
  static std::optional<ControlReply> fromDictionary(const hvx::ValueDictionary& dictionary,
                                                    std::string* error = nullptr);
};

}  // namespace platform
