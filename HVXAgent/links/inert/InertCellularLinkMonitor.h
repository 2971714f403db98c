#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "HVXAgent/links/api/HVXCellularLinkMonitor.h"

namespace hvx::links {

// The cellular link monitor of a device without a telephony connection: no data interface, RAT
// and MTU 0, every telephony operation refused or left undone with its log line. It keeps its
// delegates (weakly) and never calls them, since nothing changes. Any thread.
class InertCellularLinkMonitor final : public ::HVXCellularLinkMonitor {
 public:
  void addCellularLinkDelegate(const std::shared_ptr<HVXCellularLinkDelegate>& delegate) override;
  void removeCellularLinkDelegate(const std::shared_ptr<HVXCellularLinkDelegate>& delegate) override;
  bool setPacketNotificationFilterRemoteUniqueTag(const sockaddr* local, const sockaddr* remote,
                                                  uint32_t uniqueTag) override;
  void removePacketNotificationFilter() override {}
  bool dropIPPacketsLocalAddressRemoteAddressIsRelay(const std::vector<hvx::ValueDictionary>& payloadArray,
                                                     const sockaddr* localAddress, const sockaddr* remoteAddress,
                                                     bool isRelay) override;
  void updateProtocolQualityOfServiceLocalAddress(bool isGood, const sockaddr* localAddress) override;
  void currentCellularSignalStrengthSignalStrengthSignalGrade(int32_t* signalRaw, int32_t* signalStrength,
                                                              int32_t* signalGrade) override;
  std::optional<std::string> cellularDataInterfaceName() const override { return std::nullopt; }
  uint64_t radioAccessTechnology() const override { return 0; }
  uint32_t cellularMTU() const override { return 0; }

  // How many live delegates it holds (for tests).
  size_t delegateCount() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::weak_ptr<HVXCellularLinkDelegate>> delegates_;
};

}  // namespace hvx::links
