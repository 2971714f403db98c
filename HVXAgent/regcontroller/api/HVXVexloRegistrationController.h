#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "HVXAgent/regcontroller/api/HVXVexloRegistrationControllerListener.h"
#include "platform/instances/SharedInstance.h"

// The registration controller: it takes registration records through identification,
// authentication and registration with the directory server and tells its listeners how each
// goes. Created on first use during the daemon's deferred start-up. Main queue unless said.
class HVXVexloRegistrationController : public hvx::SharedInstance<HVXVexloRegistrationController> {
 public:
  virtual ~HVXVexloRegistrationController() = default;

  // True when this device supports the identification the account type needs (0 phone number:
  // SMS identification; 1 Vexlo ID: account identification) and the product of the
  // registration service type. False, with a log line, for any other account type, a service
  // type of no known family, or a failed support test. Answers from the device facts; needs no
  // controller. Any thread.
  static bool systemSupportsServiceType(const std::string& serviceType, int64_t accountType);

  // Adds a listener (held weakly; adding it twice keeps one). Its events follow on the main
  // queue.
  virtual void addListener(const std::shared_ptr<HVXVexloRegistrationControllerListener>& listener) = 0;
  // Removes a listener; an unknown one is ignored.
  virtual void removeListener(const HVXVexloRegistrationControllerListener* listener) = 0;
};
