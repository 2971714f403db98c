#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "platform/notify/SystemNotify.h"

// Tells other processes whether the carrier allows the messaging product: the state of the
// user-scoped notify name "kQalmoAllowedNotifyRegister" is 1 when it does and 0 when it does
// not, and every evaluation posts that name. The carrier's "AllowQalmo" setting is read again
// one second after each carrier or operator change. One instance lives as long as the daemon.
//
// Main queue: creation, every evaluation and the change handlers.
class HVXDaemonCapabilities : public std::enable_shared_from_this<HVXDaemonCapabilities> {
 public:
  // The names this publisher writes and watches.
  static constexpr std::string_view kQalmoAllowedNotifyName = "kQalmoAllowedNotifyRegister";
  static constexpr std::string_view kCarrierChangedNotifyName = "NewCarrierNotification";
  static constexpr std::string_view kOperatorChangedNotifyName = "NewOperatorNotification";
  static constexpr double kReevaluationDelaySeconds = 1.0;

  // The process's publisher, created on first use (through hvx::Instances) by create(). Main queue.
  static std::shared_ptr<HVXDaemonCapabilities> sharedInstance();

  // Registers the notify token, publishes the carrier's setting once and starts watching for
  // carrier and operator changes. Never null. Main queue.
  static std::shared_ptr<HVXDaemonCapabilities> create();

  // Stops watching; a re-evaluation still pending then does nothing.
  ~HVXDaemonCapabilities();
  HVXDaemonCapabilities(const HVXDaemonCapabilities&) = delete;
  HVXDaemonCapabilities& operator=(const HVXDaemonCapabilities&) = delete;

  // Re-reads "AllowQalmo" of the carrier domain (absent counts as allowed), sets and posts the
  // name whether or not it changed, and has the device support object refresh its
  // capabilities. Nothing fails towards the caller. Main queue.
  void _updateCapabilities();

 private:
  explicit HVXDaemonCapabilities(std::shared_ptr<platform::SystemNotify> notify);

  void _setupTokens();
  void _watchCarrierChanges();
  void watchChange(std::string_view name, std::string_view logLine);

  std::shared_ptr<platform::SystemNotify> notify_;
  platform::SystemNotify::Token _qalmoAllowedToken = platform::SystemNotify::kInvalidToken;
  std::vector<platform::SystemNotify::Token> changeTokens_;
};
