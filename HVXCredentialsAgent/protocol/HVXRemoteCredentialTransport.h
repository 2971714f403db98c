#pragma once

#include <cstdint>
#include <optional>
#include <string>

// How each message of the credentials protocol travels: its path, its time-out, its queue-one
// identifier and whether the request's unique ID is forced as the message identifier.
// Every message goes at priority 300 with remote time-outs not enforced. Pure.

inline constexpr int64_t kHVXRemoteCredentialPriority = 300;
// The delivery time-out of an ID-status query (command 13), short enough to end in a report.
inline constexpr double kHVXRemoteCredentialIDQueryTimeout = 15;

enum class HVXRemoteCredentialPath {
  activeDevice,  // to the first device of the service that reports itself active
  pairing,       // to HVXDefaultPairedDevice, whether or not a device is active
};

struct HVXRemoteCredentialTransport {
  HVXRemoteCredentialPath path = HVXRemoteCredentialPath::activeDevice;
  double timeout = 0;                             // seconds
  std::optional<std::string> queueOneIdentifier;  // one queued message per identifier
  bool forcesUniqueIDAsIdentifier = false;        // the unique ID as HVXSendMessageOptionUUIDKey
};

// The row of a known command (1..18); none for any other.
std::optional<HVXRemoteCredentialTransport> HVXRemoteCredentialTransportForCommand(uint32_t command);
