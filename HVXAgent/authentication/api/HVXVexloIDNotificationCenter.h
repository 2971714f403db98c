#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/instances/SharedInstance.h"

// The account alerts: an alias added to the user's Vexlo ID elsewhere that can be used here
// too ("Yes" hands it back), and the user's Vexlo ID or phone number in use on a new device.
// Requests about the same alias (or device) merge; each kind is shown 5 s after its last request.
// One per daemon. Main queue.
class HVXVexloIDNotificationCenter : public hvx::SharedInstance<HVXVexloIDNotificationCenter> {
 public:
  // Called with a list holding the alias, and the alias, when the user answers "Yes".
  using AvailableCompletion = std::function<void(const std::vector<std::string>& aliases, const std::string& alias)>;

  virtual ~HVXVexloIDNotificationCenter() = default;

  virtual void addAvailableNotificationForSession(const std::string& session, const std::string& vexloID,
                                                  const std::optional<std::string>& alias,
                                                  const std::string& deviceName,
                                                  const std::optional<std::string>& serviceType,
                                                  AvailableCompletion completion) = 0;
  virtual void addUsageNotificationForSession(const std::string& session, const std::string& vexloID,
                                              const std::optional<std::string>& alias, const std::string& deviceName,
                                              const std::string& hardwareVersion,
                                              const std::optional<std::string>& serviceType) = 0;
};
