/*
 * Builds the metrics record of one registration attempt. A success gets fixed codes; a failure
 * gets its two codes mapped through the HVXQMT code maps, and its delivery error's code is put in
 * one of three slots chosen by the error domain.
 */
#include "HVXAgent/authentication/AuthenticationMetrics.h"

#include <memory>
#include <string>
#include <string_view>

#include "HVXAgent/delivery/api/HVXQMTCodeMaps.h"
#include "platform/delivery/URLLoadingError.h"
#include "platform/device/PXNetworkSupport.h"

namespace hvx::authentication {

namespace {

// The error domains whose codes go to the metric's POSIX and URL slots; any other domain's code
// goes to the generic slot (docs/formats.md, "Account authentication center").
constexpr std::string_view kPOSIXErrorDomain = "com.vexlo.posix";

// Gives 2 while Wi-Fi is active and reachable, and 1 for anything else, including when there is no
// network support object.
int64_t connectionType() {
  std::shared_ptr<PXNetworkSupport> network = PXNetworkSupport::sharedInstance();
  return network && network->wiFiActiveAndReachable() ? 2 : 1;
}

}  // namespace

PXQMTRegistrationOutcome metricOutcome(bool success, int64_t responseCode, int64_t registrationError,
                                       const std::optional<HVXError>& deliveryError) {
  PXQMTRegistrationOutcome outcome;
  outcome.success = success;
  outcome.connectionType = connectionType();
  if (success) {
    // The caller's responseCode and registrationError are ignored on success.
    outcome.responseCode = 0;
    outcome.registrationError = -1;
  } else {
    outcome.responseCode = HVXQMTResponseCodeFromPXResponseCode(responseCode);
    outcome.registrationError = HVXQMTRegistrationErrorFromRegistrationError(registrationError);
    // Without a delivery error the code is 0 and the domain is empty, so the generic slot is set
    // to 0.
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
  return outcome;
}

}  // namespace hvx::authentication
