#pragma once

#include <cstdint>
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

  // Sets the count of identification SMS sent back to 0: a phone-number record registered.
  virtual void resetSMSCounter() = 0;
  // Any other caller's reset (an account's phone-number registration activated, the identity
  // key migration done, a registration failed for too many SMS): the count goes back to 0 only
  // once 24 h have passed since it started, so no trigger can free more paid SMS sooner.
  virtual void resetSMSCounterAfterCoolDown() = 0;

  // The identification state: 0 idle, 1 waiting to send, 2 waiting for the delivery report,
  // 3 waiting for the reply.
  virtual int64_t status() const = 0;
  // Whether the carrier lets the identification SMS go without asking the user first.
  virtual bool carrierSupportsShortCode() = 0;
  // Whether the user switched phone-number registration off (also when that cannot be read).
  virtual bool userHasDisabledSMSRegistration() = 0;
};
