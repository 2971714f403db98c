// The link manager's statistics dictionary.
#include <string>

#include "HVXAgent/links/manager/HVXLinkManager.h"
#include "platform/foundation/HVXDeviceProperties.h"
#include "platform/runtime/TransportThread.h"

namespace hvx::links {

hvx::ValueDictionary HVXLinkManager::copyLinkStatsDict() const {
  platform::transportQueue().assertCurrent();
  hvx::ValueDictionary stats;
  if (auto table = cbuuidToLinks_.find(std::string(kHVXDefaultPairedDeviceID)); table != cbuuidToLinks_.end()) {
    for (const auto& [key, link] : table->second) {
      hvx::ValueDictionary linkStats = link->copyLinkStatsDict();
      if (!linkStats.empty()) stats.set(link->linkTypeString(), hvx::Value(std::move(linkStats)));
    }
  }
  auto count = [](uint64_t value) { return hvx::Value(value); };
  hvx::ValueDictionary total;
  total.set("bytesReceived", count(totalBytesReceived_));
  total.set("bytesSent", count(totalBytesSent_));
  total.set("packetsDropped", count(totalPacketsDropped_));
  total.set("packetsReceived", count(totalPacketsReceived_));
  total.set("packetsSent", count(totalPacketsSent_));
  stats.set("total", hvx::Value(std::move(total)));
  return stats;
}

}  // namespace hvx::links
