#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "platform/error/HVXError.h"
#include "platform/value/Value.h"

class HVXVexloRegistration;
class HVXVexloRegistrationController;

// What the registration controller tells its listeners (accounts, the account registry, the
// central registration listener). Every event runs on the main queue, to a copy of the listener
// list in the order the listeners were added, each call guarded (an exception is logged and the
// next listener still hears the event); a listener overrides what it answers, the rest do
// nothing. The controller holds listeners weakly. Events about a disabled record are not sent,
// except deregistrationWillStart; needsNewRegistration names no record. "error" is a
// registration error code, "info" a dictionary or null.
class HVXVexloRegistrationControllerListener {
 public:
  virtual ~HVXVexloRegistrationControllerListener() = default;

  virtual void registrationControllerRegistrationWillStart(HVXVexloRegistrationController&,
                                                          const std::shared_ptr<HVXVexloRegistration>&) {}
  virtual void registrationControllerRegistrationUpdated(HVXVexloRegistrationController&,
                                                        const std::shared_ptr<HVXVexloRegistration>&) {}
  virtual void registrationControllerDeregistrationWillStart(HVXVexloRegistrationController&,
                                                            const std::shared_ptr<HVXVexloRegistration>&) {}
  virtual void registrationControllerRegistrationSucceeded(HVXVexloRegistrationController&,
                                                          const std::shared_ptr<HVXVexloRegistration>&) {}
  virtual void registrationControllerRegistrationFailedErrorInfo(HVXVexloRegistrationController&,
                                                                const std::shared_ptr<HVXVexloRegistration>&,
                                                                int64_t /*error*/, const hvx::Value& /*info*/) {}
  virtual void registrationControllerNeedsNewRegistration(HVXVexloRegistrationController&) {}
  // A register answer accepted records: those that did, less the disabled ones (possibly none).
  virtual void registrationControllerAllRegistrationsSucceeded(
      HVXVexloRegistrationController&, const std::vector<std::shared_ptr<HVXVexloRegistration>>&) {}
};
