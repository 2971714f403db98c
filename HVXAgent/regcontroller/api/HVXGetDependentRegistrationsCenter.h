#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "platform/base/UniqueFunction.h"
#include "platform/value/ValueDictionary.h"

class HVXVexloRegistration;

// The retry limit of re-authentications after failed get-dependent-registrations answers: the
// server bag's "gdr-max-auth-retries" (an unsigned integer), 10 when absent. Any thread.
uint64_t HVXGetDependentMaxAuthRetries();
// The account's wait after a failed answer, in seconds: the bag's
// "gdr-auth-retry-interval-seconds", 15 when absent, 1 when below 1 or not a finite number.
// Any thread.
double HVXGetDependentAuthRetryInterval();

// Asks the directory server for the devices registered under a record's user ID
// (get-dependent-registrations), one request per user ID in flight: callers asking for a user
// whose request is on its way join it and get its answer. The device registration center makes
// the one instance and keeps it (gdrCenter). Main queue.
class HVXGetDependentRegistrationsCenter {
 public:
  using Registration = std::shared_ptr<HVXVexloRegistration>;
  // The record (none when there was none), the server's result code, whether it succeeded
  // (exactly when the code is 0) and the answer's dictionary (none without one).
  using Completion = hvx::UniqueFunction<void(const Registration& registration, int64_t resultCode, bool success,
                                              const std::optional<hvx::ValueDictionary>& response)>;

  // Result codes that call for a new authentication of the account.
  static constexpr int64_t kReAuthenticationCodes[] = {5000, 5003, 5032, 5033, 5085};

  virtual ~HVXGetDependentRegistrationsCenter() = default;

  // Sends the request for the record, or joins the one in flight for its user ID (compared
  // ignoring case). True when sent or joined. False, `completion` called at once with result 1,
  // for no record or a record without an authentication certificate. `completion` (may be empty)
  // is called once, on the main queue, when the answer has been processed.
  virtual bool getDependentRegistrationsCompletionBlock(const Registration& registration,
                                                        Completion completion) = 0;

  // Whether a failed answer with `resultCode`, after `retries` re-authentications, calls for
  // another: the code is one of kReAuthenticationCodes and retries < HVXGetDependentMaxAuthRetries().
  static bool shouldReAuthenticateForGDRResultCodeRetries(int64_t resultCode, uint32_t retries);
  static bool _shouldReAuthenticateForGDRResultCode(int64_t resultCode);
  static bool _hasReachedMaxNumberOfRetries(uint32_t retries);
};
