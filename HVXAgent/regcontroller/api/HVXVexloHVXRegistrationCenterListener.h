#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/value/Value.h"

class HVXVexloHVXRegistrationCenter;
class HVXVexloRegistration;

// What the device registration center tells its listeners (the registration controller first,
// then the accounts), on the main queue. Every operation does nothing unless a listener
// overrides it. "error" is a registration error code; "info" a dictionary from the server's
// answer, or null.
class HVXVexloHVXRegistrationCenterListener {
 public:
  using Registration = std::shared_ptr<HVXVexloRegistration>;

  virtual ~HVXVexloHVXRegistrationCenterListener() = default;

  // The record's HVX authentication (id-authenticate) succeeded or failed.
  virtual void centerSucceededHVXAuthentication(HVXVexloHVXRegistrationCenter&, const Registration&) {}
  virtual void centerFailedHVXAuthenticationErrorInfo(HVXVexloHVXRegistrationCenter&, const Registration&,
                                                      int64_t /*error*/, const hvx::Value& /*info*/) {}
  // A register answer accepted or refused the record.
  virtual void centerSucceededRegistration(HVXVexloHVXRegistrationCenter&, const Registration&) {}
  virtual void centerFailedRegistrationErrorInfo(HVXVexloHVXRegistrationCenter&, const Registration&,
                                                 int64_t /*error*/, const hvx::Value& /*info*/) {}
  // A register answer was processed and at least one record succeeded: every record it accepted.
  virtual void centerAllSucceededRegistrations(HVXVexloHVXRegistrationCenter&, const std::vector<Registration>&) {}
  // The validated e-mail (get-handles) query answered: one dictionary per handle.
  virtual void centerSucceededCurrentEmailsRequestEmailInfo(HVXVexloHVXRegistrationCenter&, const Registration&,
                                                            const hvx::Value::Array& /*emailInfo*/) {}
  virtual void centerFailedCurrentEmailsRequestErrorInfo(HVXVexloHVXRegistrationCenter&, const Registration&,
                                                         int64_t /*error*/, const hvx::Value& /*info*/) {}
};
