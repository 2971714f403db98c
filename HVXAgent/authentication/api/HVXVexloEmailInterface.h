#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/instances/SharedInstance.h"
#include "platform/log/SensitiveString.h"

class HVXVexloEmailInterface;
class HVXVexloRegistration;

// Hears that the vetting message of a watched address was found, with its vetting token.
// Main queue.
class HVXVexloEmailInterfaceListener {
 public:
  using Registration = std::shared_ptr<HVXVexloRegistration>;

  virtual ~HVXVexloEmailInterfaceListener() = default;

  virtual void centerFoundEmailVettingTokenForRegistrationInfo(HVXVexloEmailInterface&, const std::string& /*email*/,
                                                               const hvx::SensitiveString& /*vettingToken*/,
                                                               const Registration&) {}
};

// The vetting e-mail watcher: looks in the device's mail store for the vetting message the
// directory server sent to an address and hands its token to the listeners. One per daemon.
// Main queue.
class HVXVexloEmailInterface : public hvx::SharedInstance<HVXVexloEmailInterface> {
 public:
  using Registration = std::shared_ptr<HVXVexloRegistration>;

  virtual ~HVXVexloEmailInterface() = default;

  // Watches the address (kept with its letter case) for the record; nothing when it is watched
  // already. True.
  virtual bool startMonitoringForEmailRegistrationInfo(const std::string& email, const Registration& registration) = 0;
  // Stops watching the address; the record is not looked at. True.
  virtual bool cancelMonitoringForEmailRegistrationInfo(const std::string& email, const Registration& registration) = 0;

  // Held weakly; a listener already present is not added again.
  virtual void addListener(const std::shared_ptr<HVXVexloEmailInterfaceListener>& listener) = 0;
  virtual void removeListener(const HVXVexloEmailInterfaceListener* listener) = 0;
};
