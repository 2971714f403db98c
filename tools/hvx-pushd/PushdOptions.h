#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/hvx-pushd/PushServer.h"

namespace hvx::pushd {

// What hvx-pushd's command line asks for.
struct PushdOptions {
  enum class Mode { serve, admin, help };
  Mode mode = Mode::serve;
  std::string state;
  uint16_t port = 0;
  uint16_t adminPort = 0;
  PushServerSettings settings;
  std::vector<std::string> adminArguments;  // the admin sub-command and its arguments

  // The options of `arguments` (without the program name); none with a reason when an option
  // is unknown, lacks its value or has a value out of range.
  static std::optional<PushdOptions> parse(const std::vector<std::string>& arguments, std::string* error);
};

extern const char* const kPushdUsage;
extern const char* const kPushdHelp;

}  // namespace hvx::pushd
