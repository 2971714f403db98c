// The profile requests' events: the disabled-record gate, what each changes on the record, the
// listeners, the registration event and the metric.
#include <algorithm>
#include <string>

#include "HVXAgent/authentication/AuthenticationLog.h"
#include "HVXAgent/authentication/AuthenticationMetrics.h"
#include "HVXAgent/authentication/HVXVexloIDRegistrationCenter.h"
#include "HVXAgent/registration/api/HVXRegistrationLogEvent.h"
#include "HVXAgent/registration/api/HVXVexloRegistration.h"
#include "platform/log/QLLog.h"
#include "platform/metrics/PXQMTRegistration.h"
#include "platform/strings/VZIDs.h"

namespace hvx::authentication {

namespace {

// Passes the outcome of profile requests on a registration record to the center's listeners. Every
// handler starts at the disabled-record gate; when that suppresses the event, the handler returns
// with the record unchanged, no listener called and no metric logged. Past the gate, changes to
// the record come first, then the listeners, then the metric, so a listener already sees the
// updated record. The region query and registration-required notices change nothing on the record
// and log no metric. The gate and the listener loop are given the same event name, so the two
// strings in a handler must be changed together.
void logProfileRegistrationEvent(const std::string& message) {
  HVXRegistrationLogEvent(false, "Registration", message, 1073);
}

// Fills the slots that the failure handlers fill from their arguments: response code 0, error -1
// and no delivery error. -1 rather than 0 marks the absence of an error, as in the authenticate
// answer's table.
PXQMTRegistrationOutcome successOutcome() { return metricOutcome(true, 0, -1, std::nullopt); }

}  // namespace

// Leaves the record as it is and logs no metric, so a suppressed event leaves no trace from this
// method.
void HVXVexloIDRegistrationCenter::_notifyInitialRegionQueryDone(const Registration& registration) {
  if (eventSuppressedForDisabled(registration, "center:succeededInitialRegionQuery:")) return;
  handlers_.forEach("center:succeededInitialRegionQuery:",
                    [this, &registration](HVXVexloIDRegistrationCenterListener& listener) {
                      listener.centerSucceededInitialRegionQuery(*this, registration);
                    });
}

// Needs a non-null record, since it is dereferenced as soon as the gate lets the event through.
// The three setters run before the listeners, which may therefore read the region from the record
// as well as from their arguments. Nothing is saved to the keychain here, unlike in the link and
// unlink handlers.
void HVXVexloIDRegistrationCenter::_notifyRegionValidationSuccess(const Registration& registration,
                                                                  const std::string& regionID,
                                                                  const std::optional<std::string>& phoneNumber,
                                                                  const hvx::Value& extraContext, bool verified) {
  if (eventSuppressedForDisabled(registration,
                                 "center:succeededRegionValidation:regionID:phoneNumber:extraContext:verified:")) {
    return;
  }
  registration->setRegionID(regionID);
  // Passed on even when absent, so a validation without a phone number hands the setter an empty
  // optional instead of skipping it.
  registration->setRegionBasePhoneNumber(phoneNumber);
  // Null when the context is not a dictionary. The record then gets an empty optional, so a
  // context from an earlier validation is not kept beside the new region. The listeners still
  // receive the original value, whatever its kind.
  const hvx::ValueDictionary* context = extraContext.dictionaryValue();
  registration->setRegionServerContext(context ? std::optional<hvx::ValueDictionary>(*context) : std::nullopt);
  QLLog(kAuthenticationLog,
        "Notifying of region validation success for registration: %@    region: %@   phone number: %@   context: %@  "
        "verified: %@",
        registration, regionID, phoneNumber, extraContext, verified ? "YES" : "NO");
  // Wrapped once ahead of the loop, so that every listener is handed the same optional.
  const std::optional<std::string> region = regionID;
  handlers_.forEach("center:succeededRegionValidation:regionID:phoneNumber:extraContext:verified:",
                    [&](HVXVexloIDRegistrationCenterListener& listener) {
                      listener.centerSucceededRegionValidationRegionIDPhoneNumberExtraContextVerified(
                          *this, registration, region, phoneNumber, extraContext, verified);
                    });
  PXQMTLogRegistrationProfileValidateInvitationContext(std::nullopt, successOutcome());
}

// The response code and the delivery error go to the metric alone; listeners are told the
// registration error and the info. The record keeps whatever region it had before.
void HVXVexloIDRegistrationCenter::_notifyRegionValidationFailure(const Registration& registration,
                                                                  int64_t responseCode, int64_t error,
                                                                  const hvx::Value& info,
                                                                  const std::optional<HVXError>& deliveryError) {
  if (eventSuppressedForDisabled(registration, "center:failedRegionValidation:error:info:")) return;
  logProfileRegistrationEvent("Region Validation failed");
  handlers_.forEach("center:failedRegionValidation:error:info:", [&](HVXVexloIDRegistrationCenterListener& listener) {
    listener.centerFailedRegionValidationErrorInfo(*this, registration, error, info);
  });
  PXQMTLogRegistrationProfileValidateInvitationContext(std::nullopt,
                                                       metricOutcome(false, responseCode, error, deliveryError));
}

// Changes nothing on the record: a successful request does not yet make the address a vetted one.
// That happens in _notifyLinkConfirmationSuccess.
void HVXVexloIDRegistrationCenter::_notifyEmailValidationSuccess(const Registration& registration,
                                                                 const std::string& email) {
  if (eventSuppressedForDisabled(registration, "center:succeededEmailValidationRequest:emailAddress:")) return;
  handlers_.forEach("center:succeededEmailValidationRequest:emailAddress:",
                    [&](HVXVexloIDRegistrationCenterListener& listener) {
                      listener.centerSucceededEmailValidationRequestEmailAddress(*this, registration, email);
                    });
  PXQMTLogRegistrationProfileValidateHandle(std::nullopt, successOutcome(), 0);
}

// Like the success case, this leaves the record's candidate and vetted addresses alone. Listeners
// get the address back, so they can tell which request failed.
void HVXVexloIDRegistrationCenter::_notifyEmailValidationFailure(const Registration& registration,
                                                                 const std::string& email, int64_t responseCode,
                                                                 int64_t error, const hvx::Value& info,
                                                                 const std::optional<HVXError>& deliveryError) {
  if (eventSuppressedForDisabled(registration, "center:failedEmailValidationRequest:emailAddress:error:info:")) return;
  logProfileRegistrationEvent("Email validation request failure");
  handlers_.forEach("center:failedEmailValidationRequest:emailAddress:error:info:",
                    [&](HVXVexloIDRegistrationCenterListener& listener) {
                      listener.centerFailedEmailValidationRequestEmailAddressErrorInfo(*this, registration, email,
                                                                                       error, info);
                    });
  PXQMTLogRegistrationProfileValidateHandle(std::nullopt, metricOutcome(false, responseCode, error, deliveryError), 0);
}

// Makes a confirmed address both a candidate and a vetted email, then saves the record before any
// listener hears of it.
void HVXVexloIDRegistrationCenter::_notifyLinkConfirmationSuccess(const Registration& registration,
                                                                  const std::string& email) {
  if (eventSuppressedForDisabled(registration, "center:succeededLinkHandlesConfirmation:emailAddress:")) return;
  QLLog(kAuthenticationLog, "Email confirmation success: %@", email);
  registration->addCandidateEmail(email);
  // value_or yields a copy, or an empty list when the record has none, so the addition below takes
  // effect only through setVettedEmails.
  HVXVexloRegistration::StringList vetted = registration->vettedEmails().value_or(HVXVexloRegistration::StringList());
  // Keeps a repeated confirmation from adding the address twice. With a vetted list of {a},
  // confirming b stores {a, b}, while confirming a again skips the setter and leaves {a}.
  if (std::find(vetted.begin(), vetted.end(), email) == vetted.end()) {
    vetted.push_back(email);
    registration->setVettedEmails(std::move(vetted));
  }
  // Outside the branch above because addCandidateEmail may have changed the record even when the
  // address was already vetted.
  registration->saveToKeychain();
  handlers_.forEach("center:succeededLinkHandlesConfirmation:emailAddress:",
                    [&](HVXVexloIDRegistrationCenterListener& listener) {
                      listener.centerSucceededLinkHandlesConfirmationEmailAddress(*this, registration, email);
                    });
  PXQMTLogRegistrationProfileLinkHandles(std::nullopt, successOutcome(), 0);
}

// Undoes the candidate entry for the address and saves that; the vetted list is not touched. This
// failure writes no registration event, unlike those of email validation and unlinking.
void HVXVexloIDRegistrationCenter::_notifyLinkConfirmationFailure(const Registration& registration,
                                                                  const std::string& email, int64_t responseCode,
                                                                  int64_t error, const hvx::Value& info,
                                                                  const std::optional<HVXError>& deliveryError) {
  if (eventSuppressedForDisabled(registration, "center:failedLinkHandlesConfirmation:emailAddress:error:info:")) {
    return;
  }
  registration->removeCandidateEmail(email);
  registration->saveToKeychain();
  handlers_.forEach("center:failedLinkHandlesConfirmation:emailAddress:error:info:",
                    [&](HVXVexloIDRegistrationCenterListener& listener) {
                      listener.centerFailedLinkHandlesConfirmationEmailAddressErrorInfo(*this, registration, email,
                                                                                       error, info);
                    });
  PXQMTLogRegistrationProfileLinkHandles(std::nullopt, metricOutcome(false, responseCode, error, deliveryError), 0);
}

void HVXVexloIDRegistrationCenter::_notifyUnlinkSuccess(const Registration& registration, const std::string& handle) {
  if (eventSuppressedForDisabled(registration, "center:succeededUnlinkHandleRequest:handle:")) return;
  QLLog(kAuthenticationLog, "Handle unlink success: %@", handle);
  // The binding is looked up by a URI built from the handle, whereas the candidate list is given
  // the handle as it came. Passing the plain handle to both, or the URI to both, would mix up the
  // two forms.
  registration->removeBinding(hvx::_bestGuessURI(handle));
  registration->removeCandidateEmail(handle);
  // One save after both removals, so the stored record does not pass through a state with only one
  // of them done.
  registration->saveToKeychain();
  handlers_.forEach("center:succeededUnlinkHandleRequest:handle:", [&](HVXVexloIDRegistrationCenterListener& listener) {
    listener.centerSucceededUnlinkHandleRequestHandle(*this, registration, handle);
  });
  PXQMTLogRegistrationProfileUnLinkHandles(std::nullopt, successOutcome());
}

// Drops the handle from the candidates, as the success case does, but leaves the binding in place,
// because the handle was not unlinked.
void HVXVexloIDRegistrationCenter::_notifyUnlinkFailure(const Registration& registration, const std::string& handle,
                                                        int64_t responseCode, int64_t error, const hvx::Value& info,
                                                        const std::optional<HVXError>& deliveryError) {
  if (eventSuppressedForDisabled(registration, "center:failedUnlinkHandleRequest:handle:error:info:")) return;
  registration->removeCandidateEmail(handle);
  // Saved before the listeners run, so one that reloads the record from the keychain does not find
  // the old candidate.
  registration->saveToKeychain();
  logProfileRegistrationEvent("Handle unlink failure");
  handlers_.forEach("center:failedUnlinkHandleRequest:handle:error:info:",
                    [&](HVXVexloIDRegistrationCenterListener& listener) {
                      listener.centerFailedUnlinkHandleRequestHandleErrorInfo(*this, registration, handle, error, info);
                    });
  PXQMTLogRegistrationProfileUnLinkHandles(std::nullopt, metricOutcome(false, responseCode, error, deliveryError));
}

// A plain notice with no outcome to report, hence no registration event and no metric.
void HVXVexloIDRegistrationCenter::_notifyRegistrationRequired(const Registration& registration) {
  if (eventSuppressedForDisabled(registration, "center:noteRegistrationRequired:")) return;
  handlers_.forEach("center:noteRegistrationRequired:", [&](HVXVexloIDRegistrationCenterListener& listener) {
    listener.centerNoteRegistrationRequired(*this, registration);
  });
}

}  // namespace hvx::authentication
