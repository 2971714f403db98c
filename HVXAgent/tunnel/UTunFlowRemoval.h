#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "HVXAgent/tunnel/HVXDeviceConnectionInfo.h"
#include "HVXAgent/tunnel/HVXGenericConnection.h"

// Taking flows out of a device record, and the resets written into its interface. All on the
// transport thread.
namespace hvx::tunnel {

// Remove codes of flows (error domain "HVXUTun").
inline constexpr int64_t kUTunRemoveCodeCleanupForService = 5030;
inline constexpr int64_t kUTunRemoveCodeResetAll = 5031;
inline constexpr int64_t kUTunRemoveCodeStale = 5050;
inline constexpr int64_t kUTunRemoveCodeRemoteClose = 5051;
inline constexpr int64_t kUTunRemoveCodeReplace = 5102;
inline constexpr int64_t kUTunRemoveCodeClose = 5103;
inline constexpr int64_t kUTunRemoveCodeTransformFailure = 5301;

// Writes one IPv6 packet with `bytes` as payload into the record's channel transmit ring and
// syncs it → 0; ENOTCONN without a ring, ENOBUFS with no free slot, EMSGSIZE when it does not
// fit a slot, or the sync's errno.
int handleUtunChannelWrite(HVXDeviceConnectionInfo& record, const sockaddr_in6& source,
                           const sockaddr_in6& destination, uint8_t upperProtocol, const uint8_t* bytes,
                           size_t length);

// Makes the local end of a TCP flow see a reset from the peer: RST|ACK from the remote to the
// local endpoint with the tracked sequence numbers, then, when the flow still holds its socket
// and the socket's own next sequence numbers can be read (platform::tcpSocketSequenceNumbers:
// the daemon needs CAP_NET_ADMIN), a second one with those; through the channel when the record
// has one, else the interface; the results are only logged. The flow is marked reset-received.
void resetTCPConnectionForDeviceConnectionInfo(HVXGenericConnection& flow, HVXDeviceConnectionInfo& record);

// Takes the flow out of every table of the record and completes its pending open with `code`
// and `reason` (once: handler-called). TCP flows are reset first. A flow's local CID goes back
// whenever one was assigned; an SSRC entry goes only when it maps to this flow. No flow: nothing.
void removeConnectionFromDeviceConnectionInfo(const std::shared_ptr<HVXGenericConnection>& flow,
                                              HVXDeviceConnectionInfo& record, int64_t code,
                                              const std::string& reason);

// Removes every flow of `connectionsByID` with 5031 "resetting all connections", then runs
// `checkSuspendTraffic` (the device's traffic-suspension check, waiting).
void resetAllConnectionsForDevice(HVXDeviceConnectionInfo& record,
                                  const std::function<void(HVXDeviceConnectionInfo&)>& checkSuspendTraffic);

}  // namespace hvx::tunnel
