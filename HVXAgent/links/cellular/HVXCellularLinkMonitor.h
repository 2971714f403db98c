#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/links/api/HVXCellularLinkMonitor.h"
#include "platform/telephony/TelephonyService.h"

namespace hvx::links {

// The cellular link monitor over the platform's telephony service: the data interface, RAT and
// MTU, read at creation and followed while a packet notification filter is installed (the only
// time it listens for data-status changes); the filter, drop and quality requests of the global
// link. Each telephony operation may be missing; the step that needs it is then skipped. The
// values are read on any thread; delegates and notifications are handled on the transport thread.
class HVXCellularLinkMonitor final : public ::HVXCellularLinkMonitor,
                                     public std::enable_shared_from_this<HVXCellularLinkMonitor> {
 public:
  static constexpr const char* kClientIdentifier = "com.vexlo.hvx";

  // Connects to `telephony` (none: no connection, every operation a logged no-op) and reads the
  // values. Any thread; the data-status observer is added on the main queue.
  static std::shared_ptr<HVXCellularLinkMonitor> create(std::shared_ptr<platform::TelephonyService> telephony);
  ~HVXCellularLinkMonitor() override;

  void addCellularLinkDelegate(const std::shared_ptr<HVXCellularLinkDelegate>& delegate) override;
  void removeCellularLinkDelegate(const std::shared_ptr<HVXCellularLinkDelegate>& delegate) override;
  bool setPacketNotificationFilterRemoteUniqueTag(const sockaddr* local, const sockaddr* remote,
                                                  uint32_t uniqueTag) override;
  void removePacketNotificationFilter() override;
  bool dropIPPacketsLocalAddressRemoteAddressIsRelay(const std::vector<hvx::ValueDictionary>& payloadArray,
                                                     const sockaddr* localAddress, const sockaddr* remoteAddress,
                                                     bool isRelay) override;
  void updateProtocolQualityOfServiceLocalAddress(bool isGood, const sockaddr* localAddress) override;
  void currentCellularSignalStrengthSignalStrengthSignalGrade(int32_t* signalRaw, int32_t* signalStrength,
                                                              int32_t* signalGrade) override;
  std::optional<std::string> cellularDataInterfaceName() const override;
  uint64_t radioAccessTechnology() const override;
  uint32_t cellularMTU() const override;

  // The work of a telephony notification (transport thread).
  void _processCTServerNotificationInfo(const std::string& name, const hvx::ValueDictionary& info);
  // Whether the RAT changed.
  bool _updateRadioAccessTechnology();
  void _updateCellularDataInterface();
  void _updateCellularMTU();
  bool hasConnection() const { return connection_ != nullptr; }
  std::optional<hvx::ValueDictionary> notificationRegInfo() const;
  size_t delegateCount() const;

 private:
  explicit HVXCellularLinkMonitor(std::shared_ptr<platform::TelephonyService> telephony);
  bool has(platform::TelephonyCellularOperation operation) const;
  void observeDataStatus();
  std::vector<std::shared_ptr<HVXCellularLinkDelegate>> delegateSnapshot() const;

  std::shared_ptr<platform::TelephonyService> telephony_;
  std::shared_ptr<platform::TelephonyConnection> connection_;
  uint64_t observer_ = 0;
  mutable std::mutex mutex_;  // the values, the filter and the delegate set
  std::optional<std::string> interfaceName_;
  uint64_t rat_ = 0;
  uint32_t mtu_ = 0;
  std::optional<hvx::ValueDictionary> filter_;
  std::vector<std::weak_ptr<HVXCellularLinkDelegate>> delegates_;
};

// Makes the shared cellular link monitor over the shared telephony service, in place of the
// inert one.
void installCellularLinkMonitorFactory();

}  // namespace hvx::links
