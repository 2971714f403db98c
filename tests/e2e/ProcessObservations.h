#pragma once

// What the process tests read off the programs they started: the daemon's push token at the push
// server, and how often a started program has printed a line.

#include <optional>
#include <string>

#include "platform/strings/HexData.h"
#include "platform/value/Value.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/PushServerProcess.h"

namespace hvx::test {

// The token of the one device connected to the push server (the daemon's).
inline std::optional<hvx::Data> connectedPushToken(const PushServerProcess& pushes) {
  for (const hvx::Value& device : pushes.devices()) {
    if (device.get<bool>("connected") != true) continue;
    if (auto hex = device.get<std::string>("token")) return PXDataFromHexString(*hex);
  }
  return std::nullopt;
}

// The lines of `process` so far that contain `text`.
inline size_t linesWith(const ChildProcess& process, const std::string& text) {
  size_t count = 0;
  for (const std::string& line : process.lines()) count += line.find(text) != std::string::npos;
  return count;
}

}  // namespace hvx::test
