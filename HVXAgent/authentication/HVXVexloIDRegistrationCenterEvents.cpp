// The authentication events: what they change on the record and the lists, the listeners, and
// the metric each one submits.
#include <string_view>

#include "HVXAgent/authentication/AuthenticationLog.h"
#include "HVXAgent/authentication/HVXVexloIDRegistrationCenter.h"
#include "HVXAgent/delivery/api/HVXQMTCodeMaps.h"
#include "HVXAgent/registration/api/HVXRegistrationLogEvent.h"
#include "HVXAgent/registration/api/HVXDRegistrationStatus.h"
#include "HVXAgent/registration/api/HVXVexloRegistration.h"
#include "platform/delivery/URLLoadingError.h"
#include "platform/device/PXNetworkSupport.h"
#include "platform/log/QLLog.h"
#include "platform/metrics/PXQMTRegistration.h"

namespace hvx::authentication {

namespace {

// The error domains whose codes go to the metric's POSIX and URL slots; any other domain's code
// goes to the generic slot (docs/formats.md, "Account authentication center").
constexpr std::string_view kPOSIXErrorDomain = "com.vexlo.posix";

int64_t connectionType() {
  std::shared_ptr<PXNetworkSupport> network = PXNetworkSupport::sharedInstance();
  return network && network->wiFiActiveAndReachable() ? 2 : 1;
}

void submitMetric(bool success, int64_t responseCode, int64_t registrationError,
                  const std::optional<HVXError>& deliveryError) {
  PXQMTRegistrationOutcome outcome;
  outcome.success = success;
  outcome.connectionType = connectionType();
  if (success) {
    outcome.responseCode = 0;
    outcome.registrationError = -1;
  } else {
    outcome.responseCode = HVXQMTResponseCodeFromPXResponseCode(responseCode);
    outcome.registrationError = HVXQMTRegistrationErrorFromRegistrationError(registrationError);
    const int64_t code = deliveryError ? deliveryError->code() : 0;
    const std::string domain = deliveryError ? deliveryError->domain() : std::string();
    if (domain == kPOSIXErrorDomain) {
      outcome.posixErrorCode = code;
    } else if (domain == kHVXURLLoadingErrorDomain) {
      outcome.urlErrorCode = code;
    } else {
      outcome.genericErrorCode = code;
    }
  }
  PXQMTLogRegistrationProfileAuthenticate(std::nullopt, outcome);
}

}  // namespace

bool HVXVexloIDRegistrationCenter::eventSuppressedForDisabled(const Registration& registration, const char* event) {
  if (!registration->isDisabled()) return false;
  QLLog(kAuthenticationLog, "Not reflecting %@ back, registration is disabled for: %@", std::string(event),
        registration);
  return true;
}

void HVXVexloIDRegistrationCenter::_notifyAuthenticationSuccess(const Registration& registration) {
  if (!registration) return;
  if (eventSuppressedForDisabled(registration, "center:succeededAuthentication:")) return;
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
  if (registration->registrationStatus() <= HVXDRegistrationStatusAuthenticated) {
    registration->setRegistrationStatus(HVXDRegistrationStatusFailed);
  }
  HVXRegistrationLogEvent(false, "Registration", "Authentication failure", 1073);
  handlers_.forEach("center:failedAuthentication:error:info:",
                    [this, &registration, registrationError, &info](HVXVexloIDRegistrationCenterListener& listener) {
                      listener.centerFailedAuthenticationErrorInfo(*this, registration, registrationError, info);
                    });
  submitMetric(false, responseCode, registrationError, deliveryError);
}

}  // namespace hvx::authentication
