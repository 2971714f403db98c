#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/log/SensitiveString.h"

class HVXVexloRegistration;
class HVXVexloSMSRegistrationCenter;

// What the phone-number identification center tells its listeners (the registration controller
// first, then the accounts), on the main queue. Every operation does nothing unless a listener
// overrides it. "error" is a registration error code.
class HVXVexloSMSRegistrationCenterListener {
 public:
  using Registration = std::shared_ptr<HVXVexloRegistration>;

  virtual ~HVXVexloSMSRegistrationCenterListener() = default;

  // The SMS reply identified the phone number; `token` is the signature. The record may be null
  // (an identification nobody waits for any more).
  virtual void centerSucceededIdentificationPhoneNumberToken(HVXVexloSMSRegistrationCenter&, const Registration&,
                                                             const std::string& /*phoneNumber*/,
                                                             const hvx::SensitiveString& /*token*/) {}
  // Identification failed or was given up.
  virtual void centerFailedIdentificationError(HVXVexloSMSRegistrationCenter&, const Registration&,
                                               int64_t /*error*/) {}
  // A new identification from scratch is wanted.
  virtual void centerNeedsNewIdentification(HVXVexloSMSRegistrationCenter&) {}
};
