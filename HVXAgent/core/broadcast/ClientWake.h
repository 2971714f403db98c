#pragma once

#include <string>

class HVXDService;

namespace hvx::core {

// The key of the one message sent to a service's launch service to wake its client; the value
// is the launch service's name.
inline constexpr const char* kHVXClientWakeKey = "HVXClientWake";

// Topics whose wake also emits the system trace event kClientWakeTraceEventCode.
inline constexpr const char* kClientWakeTracedTopicPrefix = "com.vexlo.private.ferrix.velith";
inline constexpr unsigned kClientWakeTraceEventCode = 0x2B090090;

// What waking a client did.
enum class ClientWakeResult {
  sentWakeMessage,     // the launch service took the wake message
  launchServiceAbsent, // the service names a launch service that could not be reached
  postedNotifyName,    // the service's launch notify name was posted
  nothingToWake,       // the service names neither, or the notify post failed
};

// Wakes the client application of `service` for an event of `topic`. When the service names
// a launch service (launchMachServiceNotification): connects to that endpoint of the current
// root, sends it one message {"HVXClientWake": <launch service>} and closes the connection;
// for topics beginning with kClientWakeTracedTopicPrefix it also writes the system trace event.
// Otherwise, when it names a launch notify name (launchTesselNotification), posts that
// system-wide notify name. Each wake is logged with the launch name and the topic. Never
// blocks; nothing fails towards the caller beyond the result. Any queue.
ClientWakeResult wakeClientForServiceTopic(const ::HVXDService& service, const std::string& topic);

}  // namespace hvx::core
