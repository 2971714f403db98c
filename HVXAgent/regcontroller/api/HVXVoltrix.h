#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/value/ValueDictionary.h"

// The platform's power-logging service ("Voltrix"), which the daemon never links: its two
// functions are looked up by name through QLWeakLinkSymbol the first time they are needed, and
// every event goes out under the daemon's client number. Without the service both calls do
// nothing. Any thread.

// The power-log client number of every event of the daemon.
inline constexpr int32_t kHVXVoltrixClientNumber = 13;

// The looked-up functions' types, as the service documents them: whether it wants events of a
// name from a client; log one event (client, name, payload, an extra value the daemon never
// passes).
using VTShouldLogRegisteredEventFunction = bool (*)(int32_t client, const std::string& eventName);
using VTLogRegisteredEventFunction = void (*)(int32_t client, const std::string& eventName,
                                              const hvx::ValueDictionary& payload, const void* extra);

// Whether the power-log service wants events named `eventName`: false for no name or without
// the service.
bool HVXVoltrixShouldLogRegisteredEvent(const std::optional<std::string>& eventName);

// Logs one event with its payload, when both are given and the service wants events of that
// name; otherwise nothing.
void HVXVoltrixLogRegisteredEvent(const std::optional<std::string>& eventName,
                                  const std::optional<hvx::ValueDictionary>& payload);

namespace hvx::regcontroller {

// The service's log function itself, for the callers that report without asking first (the
// register request, the hard deregistration, the heartbeats); null without the service.
VTLogRegisteredEventFunction voltrixLogRegisteredEventFunction();

}  // namespace hvx::regcontroller
