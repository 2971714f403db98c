#pragma once

#include <memory>

#include "HVXAgent/authentication/api/HVXVexloSMSRegistrationCenterListener.h"
#include "platform/instances/SharedInstance.h"

class HVXVexloRegistration;

// The phone-number identification center: proves a phone-number record's number with a signed
// SMS round trip through the telephony service. It reports through
// HVXVexloSMSRegistrationCenterListener. Main queue.
class HVXVexloSMSRegistrationCenter : public hvx::SharedInstance<HVXVexloSMSRegistrationCenter> {
 public:
  using Registration = std::shared_ptr<HVXVexloRegistration>;

  virtual ~HVXVexloSMSRegistrationCenter() = default;

  // Adds a listener unless that very object is present (held weakly); removes that very object.
  virtual void addListener(const std::shared_ptr<HVXVexloSMSRegistrationCenterListener>& listener) = 0;
  virtual void removeListener(const HVXVexloSMSRegistrationCenterListener* listener) = 0;

  // Identifies the record's phone number (it joins the records waiting for the next
  // identification); nothing for null.
  virtual void sendRegistration(const Registration& registration) = 0;

  // Takes the record out of the identification in progress.
  virtual void cancelActionsForRegistrationInfo(const Registration& registration) = 0;

  // Sets the count of identification SMS sent back to 0 (a phone-number record registered).
  virtual void resetSMSCounter() = 0;
};
