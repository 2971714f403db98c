// The authentication events: what they change on the record and the lists, the listeners, and
// the metric each one submits.
#include <string_view>

#include "HVXAgent/authentication/AuthenticationLog.h"
#include "HVXAgent/authentication/AuthenticationMetrics.h"
#include "HVXAgent/authentication/HVXVexloIDRegistrationCenter.h"
#include "HVXAgent/registration/api/HVXRegistrationLogEvent.h"
#include "HVXAgent/registration/api/HVXDRegistrationStatus.h"
#include "HVXAgent/registration/api/HVXVexloRegistration.h"
#include "platform/log/QLLog.h"
#include "platform/metrics/PXQMTRegistration.h"

namespace hvx::authentication {

namespace {

// For a success the caller passes 0, -1 and no error, so the metric carries no failure details.
// For a failure it passes on the three values as it received them.
void submitMetric(bool success, int64_t responseCode, int64_t registrationError,
                  const std::optional<HVXError>& deliveryError) {
  PXQMTLogRegistrationProfileAuthenticate(std::nullopt,
                                          metricOutcome(success, responseCode, registrationError, deliveryError));
}

}  // namespace

// Returns true when the event has to be dropped. Both callers ask this before they touch the
// authentication queue, the status, the listeners or the metric, so an event for a disabled record
// leaves nothing behind but this log line. The event name serves the log alone. The record is
// dereferenced unchecked, so callers test it for null first.
bool HVXVexloIDRegistrationCenter::eventSuppressedForDisabled(const Registration& registration, const char* event) {
  if (!registration->isDisabled()) return false;
  QLLog(kAuthenticationLog, "Not reflecting %@ back, registration is disabled for: %@", std::string(event),
        registration);
  return true;
}

void HVXVexloIDRegistrationCenter::_notifyAuthenticationSuccess(const Registration& registration) {
  if (!registration) return;
  if (eventSuppressedForDisabled(registration, "center:succeededAuthentication:")) return;
  // The record leaves the queue before the listeners run, so code called from a listener already
  // finds it removed.
  removeFromAuthenticationQueue(registration);
  handlers_.forEach("center:succeededAuthentication:", [this, &registration](HVXVexloIDRegistrationCenterListener& listener) {
    listener.centerSucceededAuthentication(*this, registration);
  });
  submitMetric(true, 0, -1, std::nullopt);
}

void HVXVexloIDRegistrationCenter::_notifyAuthenticationFailureResponseCodeErrorInfo(
    const Registration& registration, int64_t responseCode, int64_t registrationError, const hvx::Value& info,
    const std::optional<HVXError>& deliveryError) {
  // No record, no event: listeners are never handed a null record.
  if (!registration) return;
  if (eventSuppressedForDisabled(registration, "center:failedAuthentication:error:info:")) return;
  removeFromAuthenticationQueue(registration);
  // The statuses are compared by order. A record at Authenticated or below drops to Failed, while
  // one with a higher status keeps it; listeners and the metric are told of the failure in both
  // cases. The change comes before the listeners are called, so they read the new status from the
  // record.
  if (registration->registrationStatus() <= HVXDRegistrationStatusAuthenticated) {
    registration->setRegistrationStatus(HVXDRegistrationStatusFailed);
  }
  HVXRegistrationLogEvent(false, "Registration", "Authentication failure", 1073);
  handlers_.forEach("center:failedAuthentication:error:info:",
                    [this, &registration, registrationError, &info](HVXVexloIDRegistrationCenterListener& listener) {
                      // Listeners get the registration error and the info value. The response code
                      // and the delivery error go to the metric alone.
                      listener.centerFailedAuthenticationErrorInfo(*this, registration, registrationError, info);
                    });
  submitMetric(false, responseCode, registrationError, deliveryError);
}

}  // namespace hvx::authentication
