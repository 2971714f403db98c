#pragma once

#include <memory>
#include <optional>
#include <string>

#include "HVXAgent/core/api/HVXDaemon.h"

namespace hvx::core {

// The daemon object as far as it is built: its creation (refused while the system is shutting
// down), the launch lines, the state dump and the shutdown. The client registry, the broadcasters
// and the push topics join it later; until then every broadcaster gives null and the topics are
// left alone. Main queue unless said otherwise.
class HVXDaemon final : public ::HVXDaemon, public std::enable_shared_from_this<HVXDaemon> {
 public:
  // The factory the program installs for sharedInstance: null, with the warning "System is
  // shutting down, not creating daemon", while the system monitor says the system is shutting
  // down; otherwise the daemon after its synchronous set-up.
  static std::shared_ptr<HVXDaemon> create();

  EventProxy broadcasterWithMessageContext(const std::shared_ptr<QLMessageContext>& context) override;
  EventProxy broadcasterForTargetMessageContext(const std::shared_ptr<QLRemoteObject>& target,
                                                const std::shared_ptr<QLMessageContext>& context) override;
  EventProxy broadcasterForLocalObjectMessageContext(const std::shared_ptr<QLLocalObject>& localObject,
                                                     const std::shared_ptr<QLMessageContext>& context) override;
  EventProxy broadcasterForEntitlementMessageContext(const std::optional<std::string>& entitlement,
                                                     const std::shared_ptr<QLMessageContext>& context) override;
  EventProxy broadcasterForTopicEntitlementCommandMessageContext(
      const std::optional<std::string>& topic, const std::optional<std::string>& entitlement,
      std::optional<int64_t> command, const std::shared_ptr<QLMessageContext>& context) override;
  EventProxy broadcasterForTopicEntitlementMessageContext(const std::optional<std::string>& topic,
                                                          const std::optional<std::string>& entitlement,
                                                          const std::shared_ptr<QLMessageContext>& context) override;
  EventProxy registrationBroadcasterForTopicMessageContext(const std::optional<std::string>& topic,
                                                           const std::shared_ptr<QLMessageContext>& context) override;
  EventProxy broadcasterForTopicMessageContext(const std::optional<std::string>& topic,
                                               const std::shared_ptr<QLMessageContext>& context) override;
  EventProxy broadcasterForTopicIgnoreServiceListenerMessageContext(
      const std::optional<std::string>& topic, bool ignoreServiceListener,
      const std::shared_ptr<QLMessageContext>& context) override;

  void updateTopics() override;
  void _updatePushCommandsLocked() override;
  void _cleanupOutgoingMessageDatabase() override;

  // Logs "Shutting down", closes the client endpoint and the ID-status query endpoint, writes the
  // preferences out and exits with status 0.
  void shutdown() override;

  // Writes the client registry to the log: the framing lines around one block per client (no
  // client is registered yet, so only the framing).
  void logState();

  // The sleep state: 1 asleep, 2 woken less than 5 s ago, 3 awake.
  uint8_t deviceIsAsleep() const { return deviceIsAsleep_; }
  double birthDate() const { return birthDate_; }

 private:
  HVXDaemon() = default;
  void setUp();

  uint8_t deviceIsAsleep_ = 3;
  double birthDate_ = 0;
};

}  // namespace hvx::core
