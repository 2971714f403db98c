#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/value/ValueDictionary.h"

namespace hvx::requests {

// The error a refused or failed socket open is answered with in the "device-socket" context.
inline constexpr std::string_view kHVXSocketRequestErrorDomain = "com.vexlo.hvx.socket-request";
inline constexpr int64_t kHVXSocketRequestNotEntitled = 1;  // the caller may not open for the service
inline constexpr int64_t kHVXSocketRequestNoTunnel = 2;     // no tunnel controller is installed
// The open metric's open error for a failed open (no positive descriptor).
inline constexpr uint64_t kHVXSocketOpenFailedMetricError = 201;

// The options of an open or close as the tunnel controller gets them: a copy of the client's with
// the target device's identifier written, and whether the socket goes to the default companion
// (only when the client said so). A non-default device without a Bluetooth identifier goes to the
// default companion all the same but does not count as such.
struct SocketRequestTarget {
  hvx::ValueDictionary options;
  bool isToDefaultPairedDevice = false;
  bool lacksBTUUID = false;  // non-default, no identifier: the caller logs it
};
SocketRequestTarget socketRequestTarget(const hvx::ValueDictionary& clientOptions);

// The string under `key`, when it is one.
std::optional<std::string> socketRequestString(const hvx::ValueDictionary& options, std::string_view key);

}  // namespace hvx::requests
