// What each service's flows moved to and from a device, with the counters of the service's ended
// flows added once per service to the transferred figures.
#include <algorithm>

#include "HVXAgent/tunnel/UTunController.h"
#include "platform/log/QLLog.h"
#include "platform/runtime/TransportThread.h"

namespace hvx::tunnel {
namespace {

// Adds up the packet and byte counters of a device's live flows, by service or as one total.
// Callers on other threads go through a synchronous block on the transport thread and get back
// plain copies. The sums walk the flows through forEachCountingFlow, which decides whose counters
// are taken. The transferred figures also include ended flows, whose counters are kept outside the
// device record; the sent, received and total packet figures cover live flows alone.
constexpr hvx::LogHandle kUTunServiceStatisticsLog = OSLogHandleForTransportCategory("UTun");
constexpr const char* kUTunStatMessageCountKey = "localDeliveryQueueStatMessageCount";
constexpr const char* kUTunStatBytesKey = "localDeliveryQueueStatBytes";

bool utunStatisticsServiceListed(const std::vector<std::string>& services, const std::string& service) {
  return std::find(services.begin(), services.end(), service) != services.end();
}

}  // namespace

// An empty service list means every service when emptyMeansAll is true and none when it is false:
// with flows of services a and b and no list, the per-service figures cover both, while
// totalPackets visits neither. Flows without an ID or with an empty service name are skipped, as
// they have no service to count under. The visitor runs inside the enumeration, so it should not
// add or remove flows.
void UTunController::forEachCountingFlow(HVXDeviceConnectionInfo& record, const std::vector<std::string>& services,
                                         bool emptyMeansAll,
                                         const std::function<void(const std::string&, HVXGenericConnection&)>& visit) {
  SimpleUInt32ToObjectTable_Enumerate(
      &record.connectionsTableByLocalRemotePortKey(),
      [&services, emptyMeansAll, &visit](uint32_t, const std::shared_ptr<void>& object, bool*, bool*) {
        auto* flow = static_cast<HVXGenericConnection*>(object.get());
        if (!flow || !flow->connectionID()) return;
        const std::string& service = flow->connectionID()->service();
        if (service.empty()) return;
        const bool counts = (emptyMeansAll && services.empty()) || utunStatisticsServiceListed(services, service);
        if (counts) visit(service, *flow);
      });
}

// Must run on the transport thread. An empty device ID or an unknown device gives an empty map.
// Entries are made by visiting live flows, so a service with ended flows alone does not appear.
std::map<std::string, HVXServiceStatistics> UTunController::onTransportThread_PerServiceDataTransferredForDeviceServices(
    const std::string& deviceID, const std::vector<std::string>& services) {
  platform::transportQueue().assertCurrent();
  std::map<std::string, HVXServiceStatistics> result;
  if (deviceID.empty()) {
    QLLog(kUTunServiceStatisticsLog, "%s: invalid arguments", "perServiceDataTransferredForDevice");
    return result;
  }
  HVXDeviceConnectionInfo* record = deviceConnectionInfoForCbuuid(deviceID);
  if (!record) return result;
  // A local copy, so the erase below does not touch the stored counters.
  std::map<std::string, HVXServiceStatistics> retired = HVXRetiredServiceStatisticsCopy();
  forEachCountingFlow(*record, services, true, [&result, &retired](const std::string& service, HVXGenericConnection& flow) {
    HVXServiceStatistics& entry = result[service];
    HVXServiceStatistics earlier{};
    // The first flow visited takes the ended flows' counters and removes them from the copy. With
    // 10 packets sent by ended flows and two live flows of 3 and 4, the entry becomes 0 + 10 + 3 =
    // 13 and then 13 + 0 + 4 = 17; without the erase it would reach 27.
    if (auto found = retired.find(service); found != retired.end()) {
      earlier = found->second;
      retired.erase(found);  // the ended flows count once per service
    }
    entry.packetsSent += earlier.packetsSent + flow.packetsSent;
    entry.packetsReceived += earlier.packetsReceived + flow.packetsReceived;
    entry.bytesSent += earlier.bytesSent + flow.bytesSent;
    entry.bytesReceived += earlier.bytesReceived + flow.bytesReceived;
  });
  QLLog(kUTunServiceStatisticsLog, "%s: reporting service stats %@", "perServiceDataTransferredForDevice",
        std::to_string(result.size()) + " services");
  return result;
}

std::map<std::string, HVXServiceStatistics> UTunController::perServiceDataTransferredForDeviceServices(
    const std::string& deviceID, const std::vector<std::string>& services) {
  std::map<std::string, HVXServiceStatistics> result;
  // Capturing this and the locals by reference holds because the call waits for the block to
  // finish. A cancelled block leaves the result empty.
  HVXTransportThreadAddSyncBlock([this, &result, &deviceID, &services](bool cancelled) {
    if (!cancelled) result = onTransportThread_PerServiceDataTransferredForDeviceServices(deviceID, services);
  });
  return result;
}

UTunController::PerServiceQueueStatistics UTunController::perServiceQueueStatistics(
    const std::string& deviceID, const std::vector<std::string>& services, bool sent) {
  PerServiceQueueStatistics result;
  HVXTransportThreadAddSyncBlock([this, &result, &deviceID, &services, sent](bool cancelled) {
    if (cancelled || deviceID.empty()) return;
    HVXDeviceConnectionInfo* record = deviceConnectionInfoForCbuuid(deviceID);
    if (!record) return;
    std::map<std::string, std::pair<uint64_t, uint64_t>> sums;
    forEachCountingFlow(*record, services, true, [&sums, sent](const std::string& service, HVXGenericConnection& flow) {
      // A new pair starts at zero; first counts packets, second bytes. Two flows of 3 packets with
      // 300 bytes and 5 packets with 500 bytes give 8 and 800.
      auto& sum = sums[service];
      sum.first += sent ? flow.packetsSent : flow.packetsReceived;
      sum.second += sent ? flow.bytesSent : flow.bytesReceived;
    });
    for (const auto& [service, sum] : sums) {
      hvx::ValueDictionary entry;
      entry.set(kUTunStatMessageCountKey, hvx::Value(sum.first));
      entry.set(kUTunStatBytesKey, hvx::Value(sum.second));
      result[service] = std::move(entry);
    }
  });
  return result;
}

UTunController::PerServiceQueueStatistics UTunController::perServiceDataSentForDeviceServices(
    const std::string& deviceID, const std::vector<std::string>& services) {
  return perServiceQueueStatistics(deviceID, services, true);
}

UTunController::PerServiceQueueStatistics UTunController::perServiceDataReceivedForDeviceServices(
    const std::string& deviceID, const std::vector<std::string>& services) {
  return perServiceQueueStatistics(deviceID, services, false);
}

// An unknown device, a cancelled block and an empty service list all give 0, so a zero does not
// tell the caller whether the device exists.
uint64_t UTunController::totalPackets(const std::string& deviceID, const std::vector<std::string>& services,
                                      bool sent) {
  uint64_t total = 0;
  HVXTransportThreadAddSyncBlock([this, &total, &deviceID, &services, sent](bool cancelled) {
    if (cancelled) return;
    HVXDeviceConnectionInfo* record = deviceConnectionInfoForCbuuid(deviceID);
    if (!record) {
      QLLog(kUTunServiceStatisticsLog, "getTransmittedPacketsForDevice: cannot find device %@", deviceID);
      return;
    }
    forEachCountingFlow(*record, services, false, [&total, sent](const std::string&, HVXGenericConnection& flow) {
      total += sent ? flow.packetsSent : flow.packetsReceived;
    });
  });
  return total;
}

uint64_t UTunController::totalPacketsSentForDeviceServices(const std::string& deviceID,
                                                           const std::vector<std::string>& services) {
  return totalPackets(deviceID, services, true);
}

uint64_t UTunController::totalPacketsReceivedForDeviceServices(const std::string& deviceID,
                                                               const std::vector<std::string>& services) {
  return totalPackets(deviceID, services, false);
}

// Zeroes the counters kept for ended flows; live flows keep theirs, so the transferred figures do
// not restart from zero while flows are open.
void UTunController::clearStats() { HVXRetiredServiceStatisticsZero(); }

}  // namespace hvx::tunnel
