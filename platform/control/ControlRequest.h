#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/value/ValueDictionary.h"

namespace platform {

// One control request: a command name, its string arguments, and the whole dictionary for
// commands that take structured values under keys of their own.
class ControlRequest {
 public:
  // A request for `command` with `arguments`.
  ControlRequest(std::string command, std::vector<std::string> arguments = {});

  // Success: the request. Failure: absent with a reason ("command" missing, empty or not a
  // string; "arguments" not an array of strings). Any thread.
  static std::optional<ControlRequest> fromDictionary(const hvx::ValueDictionary& dictionary,
                                                      std::string* error = nullptr);

  const std::string& command() const { return command_; }
  const std::vector<std::string>& arguments() const { return arguments_; }
  const hvx::ValueDictionary& dictionary() const { return dictionary_; }

  // The request as it travels.
  hvx::ValueDictionary toDictionary() const { return dictionary_; }

  // Adds a structured parameter under `key` (not "command" or "arguments").
  void set(std::string key, hvx::Value value);

 private:
  ControlRequest() = default;
  std::string command_;
  std::vector<std::string> arguments_;
  hvx::ValueDictionary dictionary_;
};

}  // namespace platform
