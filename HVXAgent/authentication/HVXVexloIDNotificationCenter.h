#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/authentication/HVXVexloIDNotification.h"
#include "HVXAgent/authentication/api/HVXVexloIDNotificationCenter.h"

namespace hvx::authentication {

// The account alert center: collects alias-available and used-on-a-new-device requests into
// pending alerts, merged per alias (per device name), and shows each kind's alerts 5 s after
// that kind's last request through QLUserNotificationCenter. Main queue.
class HVXVexloIDNotificationCenter final : public ::HVXVexloIDNotificationCenter,
                                           public std::enable_shared_from_this<HVXVexloIDNotificationCenter> {
 public:
  static constexpr double kProcessingDelay = 5;
  static constexpr const char* kIdentifier = "ServerAlerts";

  // This device's phone number; none when it has no phone-number record.
  using OwnPhoneNumber = std::function<std::optional<std::string>()>;

  // `ownPhoneNumber` null: the phone number of the first phone-number record the registration
  // controller tracks.
  static std::shared_ptr<HVXVexloIDNotificationCenter> create(OwnPhoneNumber ownPhoneNumber = nullptr);
  ~HVXVexloIDNotificationCenter() override;

  void addAvailableNotificationForSession(const std::string& session, const std::string& vexloID,
                                          const std::optional<std::string>& alias, const std::string& deviceName,
                                          const std::optional<std::string>& serviceType,
                                          AvailableCompletion completion) override;
  void addUsageNotificationForSession(const std::string& session, const std::string& vexloID,
                                      const std::optional<std::string>& alias, const std::string& deviceName,
                                      const std::string& hardwareVersion,
                                      const std::optional<std::string>& serviceType) override;

  size_t pendingAvailableCount() const { return availableNotifications_.size(); }
  size_t pendingUsageCount() const { return usageNotifications_.size(); }

 private:
  using Notification = std::shared_ptr<HVXVexloIDNotification>;
  explicit HVXVexloIDNotificationCenter(OwnPhoneNumber ownPhoneNumber);

  void _noteNewAvailableNotification(const Notification& notification);
  void _noteNewUsageNotification(const Notification& notification);
  void _processAvailableNotifications();
  void _processUsageNotifications();
  void _postAvailableNotification(const HVXVexloIDNotification& notification);
  void _postUsageNotification(const HVXVexloIDNotification& notification);
  static std::string _localizedServicesUsageStringForDeviceUseSingular(const std::string& device, bool singular);

  OwnPhoneNumber ownPhoneNumber_;
  std::vector<Notification> availableNotifications_;
  std::vector<Notification> usageNotifications_;
};

}  // namespace hvx::authentication
