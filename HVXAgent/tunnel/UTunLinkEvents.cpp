#include "HVXAgent/tunnel/UTunController.h"
#include "HVXAgent/tunnel/control/HVXUTunControlChannel.h"
#include "platform/foundation/HVXDeviceProperties.h"
#include "platform/foundation/HVXMonotonicTime.h"
#include "platform/log/QLLog.h"
#include "platform/runtime/TransportThread.h"

// The link manager's events for a device's record: connect, disconnect, room on the link, packets.
namespace hvx::tunnel {

namespace {

constexpr hvx::LogHandle kUTunLinkEventsLog = OSLogHandleForTransportCategory("UTun");

}  // namespace

void UTunController::switchInterfaceAvailability(HVXDeviceConnectionInfo& record, bool available) {
  if (record.vifName.empty() || !record.vifRef) {
    QLLog(kUTunLinkEventsLog, "Cannot use invalid interface name [%s]", record.vifName);
    return;
  }
  const int previous = record.interfaceAvailability;
  const int next = available ? 0 : 1;
  if (const int result = record.vifRef->setAvailability(next)) {
    QLWarn(kUTunLinkEventsLog, "%@: setting the interface's availability failed: %d", record.vifName, result);
    return;
  }
  record.interfaceAvailability = next;
  QLLog(kUTunLinkEventsLog, "Set interface availability from %u to %u (0 is available) %s",
        static_cast<unsigned>(previous), static_cast<unsigned>(next), record.vifName);
}

void UTunController::linkDidConnectForDeviceUniqueIDCbuuid(const std::shared_ptr<HVXLink>&, const OptionalID&,
                                                           const OptionalID& cbuuid) {
  platform::transportQueue().assertCurrent();
  HVXDeviceConnectionInfo* record = cbuuid ? deviceConnectionInfoForCbuuid(*cbuuid) : nullptr;
  if (!record) return;
  switchInterfaceAvailability(*record, true);
  if (!record->linkManagerConnected) {
    record->linkManagerConnected = true;
    // OTR negotiations held while the default paired device's link was down go on now.
    if (*cbuuid == kHVXDefaultPairedDeviceID && record->controlChannel) record->controlChannel->resumeOTRNegotiation();
  }
  // On every connect, also when the record already counted as connected.
  record->suspendTraffic = false;
  resumeReadingForDevice(*record);
  record->performBlocksOnLinkConnect();
}

void UTunController::linkDidDisconnectForDeviceUniqueIDCbuuid(const std::shared_ptr<HVXLink>&, const OptionalID&,
                                                              const OptionalID& cbuuid) {
  platform::transportQueue().assertCurrent();
  HVXDeviceConnectionInfo* record = cbuuid ? deviceConnectionInfoForCbuuid(*cbuuid) : nullptr;
  if (!record) return;
  switchInterfaceAvailability(*record, false);
  if (record->linkManagerConnected) {
    record->linkManagerConnected = false;
    record->linkManagerDisconnectTime = HVXMonotonicTimeGetSeconds();
  }
  if (*cbuuid == kHVXDefaultPairedDeviceID) {
    suspendReadingForDevice(*record);
  } else if (!record->suspendTraffic) {
    resumeReadingForDevice(*record);
  }
}

void UTunController::linkHasSpaceAvailableDeviceUniqueIDCbuuid(const std::shared_ptr<HVXLink>&, bool available,
                                                               const OptionalID&, const OptionalID& cbuuid) {
  platform::transportQueue().assertCurrent();
  HVXDeviceConnectionInfo* record = cbuuid ? deviceConnectionInfoForCbuuid(*cbuuid) : nullptr;
  if (!record) return;
  if (available) {
    resumeReadingForDevice(*record);
  } else {
    suspendReadingForDevice(*record);
  }
}

bool UTunController::linkDidReceivePacketFromDeviceUniqueIDCbuuid(const std::shared_ptr<HVXLink>&,
                                                                  HVXLinkPacketBuffer* packet, const OptionalID&,
                                                                  const OptionalID& cbuuid) {
  platform::transportQueue().assertCurrent();
  return handleIncomingPacketFromDeviceToken(packet, cbuuid.value_or(std::string()));
}

}  // namespace hvx::tunnel
