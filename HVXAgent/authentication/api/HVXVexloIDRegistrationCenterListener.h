#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/value/Value.h"

class HVXVexloIDRegistrationCenter;
class HVXVexloRegistration;

// What the account authentication center tells its listeners (the registration controller
// first, then the accounts), on the main queue. Every operation does nothing unless a listener
// overrides it: a listener implements what it reacts to. "error" is a registration error code;
// "info" a dictionary from the server's answer, or null.
class HVXVexloIDRegistrationCenterListener {
 public:
  using Registration = std::shared_ptr<HVXVexloRegistration>;

  virtual ~HVXVexloIDRegistrationCenterListener() = default;

  virtual void centerNoteRegistrationRequired(HVXVexloIDRegistrationCenter&, const Registration&) {}
  virtual void centerStartedAuthenticating(HVXVexloIDRegistrationCenter&, const Registration&) {}
  virtual void centerSucceededAuthentication(HVXVexloIDRegistrationCenter&, const Registration&) {}
  virtual void centerSucceededLinkHandlesConfirmationEmailAddress(HVXVexloIDRegistrationCenter&, const Registration&,
                                                                  const std::string& /*emailAddress*/) {}
  virtual void centerSucceededUnlinkHandleRequestHandle(HVXVexloIDRegistrationCenter&, const Registration&,
                                                        const std::string& /*handle*/) {}
  virtual void centerSucceededEmailValidationRequestEmailAddress(HVXVexloIDRegistrationCenter&, const Registration&,
                                                                 const std::string& /*emailAddress*/) {}
  virtual void centerSucceededInitialRegionQuery(HVXVexloIDRegistrationCenter&, const Registration&) {}
  virtual void centerSucceededRegionValidationRegionIDPhoneNumberExtraContextVerified(
      HVXVexloIDRegistrationCenter&, const Registration&, const std::optional<std::string>& /*regionID*/,
      const std::optional<std::string>& /*phoneNumber*/, const hvx::Value& /*extraContext*/, bool /*verified*/) {}
  virtual void centerFailedAuthenticationErrorInfo(HVXVexloIDRegistrationCenter&, const Registration&,
                                                   int64_t /*error*/, const hvx::Value& /*info*/) {}
  virtual void centerFailedLinkHandlesConfirmationEmailAddressErrorInfo(HVXVexloIDRegistrationCenter&,
                                                                        const Registration&,
                                                                        const std::string& /*emailAddress*/,
                                                                        int64_t /*error*/, const hvx::Value& /*info*/) {}
  virtual void centerFailedUnlinkHandleRequestHandleErrorInfo(HVXVexloIDRegistrationCenter&, const Registration&,
                                                              const std::string& /*handle*/, int64_t /*error*/,
                                                              const hvx::Value& /*info*/) {}
  virtual void centerFailedEmailValidationRequestEmailAddressErrorInfo(HVXVexloIDRegistrationCenter&,
                                                                       const Registration&,
                                                                       const std::string& /*emailAddress*/,
                                                                       int64_t /*error*/, const hvx::Value& /*info*/) {}
  virtual void centerFailedRegionValidationErrorInfo(HVXVexloIDRegistrationCenter&, const Registration&,
                                                     int64_t /*error*/, const hvx::Value& /*info*/) {}
};
