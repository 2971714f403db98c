// How every answer of the center reaches its listeners: list changes, record changes, the
// registration event, the listener call, the metric and the dequeue kick, in that order.

#include <algorithm>
#include <optional>

#include "HVXAgent/delivery/api/HVXQMTCodeMaps.h"
#include "HVXAgent/regcontroller/api/RegistrationControllerLog.h"
#include "HVXAgent/regcontroller/center/HVXVexloHVXRegistrationCenter.h"
#include "HVXAgent/registration/api/HVXDRegistrationStatus.h"
#include "HVXAgent/registration/api/HVXRegistrationLogEvent.h"
#include "HVXAgent/registration/api/HVXVexloRegistration.h"
#include "platform/delivery/URLLoadingError.h"
#include "platform/device/PXNetworkSupport.h"
#include "platform/error/HVXErrorDomains.h"
#include "platform/log/QLLog.h"
#include "platform/metrics/PXQMTRegistration.h"

namespace hvx::regcontroller {

namespace {

// Carries the outcome of an authentication, a registration or an e-mail query from the center to
// its listeners and to the metrics. The authentication and registration notifiers first take the
// record off the center's queued and current lists, then call the listeners, and kick the dequeue
// last, so listeners already see the new state and whatever they queue can be picked up by that
// kick. The e-mail query notifiers touch no list, kick nothing and stay silent for a disabled
// record. Registration failures meet in notifyRegistrationFailure, which decides how much of the
// record's credentials survives.
constexpr int32_t kNotifyFailureSound = 1073;

using Registration = std::shared_ptr<HVXVexloRegistration>;
using RegistrationList = std::vector<Registration>;

// Removes that very object; a queue emptied this way becomes none.
void removeFromQueue(std::optional<RegistrationList>& queue, const Registration& registration) {
  if (!queue) return;
  // Compares the shared pointers, so a different object that is merely equal in content stays
  // queued.
  std::erase(*queue, registration);
  if (queue->empty()) queue.reset();
}

// Selects which metric call submitMetric ends in; the outcome it carries is filled in the same way
// for all three.
enum class Metric { authenticate, registration, getHandles };

// The metric of one answer (docs/formats.md, "Registration metrics").
void submitMetric(Metric metric, const Registration& registration, bool success, int64_t responseCode,
                  int64_t registrationError, const std::optional<HVXError>& error) {
  PXQMTRegistrationOutcome outcome;
  outcome.success = success;
  const std::shared_ptr<PXNetworkSupport> network = PXNetworkSupport::sharedInstance();
  // Missing network support counts the same as no reachable Wi-Fi and gives 1.
  outcome.connectionType = network && network->wiFiActiveAndReachable() ? 2 : 1;
  // On success the codes passed in are ignored and 0 and -1 are reported; only a failure goes
  // through the two code maps.
  outcome.responseCode = success ? 0 : HVXQMTResponseCodeFromPXResponseCode(responseCode);
  outcome.registrationError = success ? -1 : HVXQMTRegistrationErrorFromRegistrationError(registrationError);
  if (!success) {
    // The slots of the get-dependent center's metric: POSIX errors their own, the URL-loading
    // and HTTP-stack domains the URL slot, anything else generic.
    if (!error) {
      // A failure without an error object still fills the generic slot, with 0. So each failure
      // fills exactly one of the three slots: a URL-loading error with code -1001, for example,
      // sets urlErrorCode to -1001 and leaves the other two alone.
      outcome.genericErrorCode = 0;
    } else if (error->domain() == kHVXPOSIXErrorDomain) {
      outcome.posixErrorCode = error->code();
    } else if (error->domain() == kHVXURLLoadingErrorDomain || error->domain() == kHVXHTTPStackErrorDomain) {
      outcome.urlErrorCode = error->code();
    } else {
      outcome.genericErrorCode = error->code();
    }
  }
  switch (metric) {
    case Metric::authenticate:
      // The two flags tell a phone record from an account record; a record of any other type
      // reports false for both.
      PXQMTLogRegistrationAuthenticate(std::nullopt, outcome,
                                       registration->registrationType() == kHVXRegistrationTypePhoneNumber,
                                       registration->registrationType() == kHVXRegistrationTypeAccount);
      break;
    case Metric::registration:
      PXQMTLogRegistrationRegister(std::nullopt, outcome, false, false);
      break;
    case Metric::getHandles:
      PXQMTLogRegistrationGetHandles(std::nullopt, outcome);
      break;
  }
}

}  // namespace

// Only the authentication lists are cleared. A record that is also queued to register keeps its
// place there, ready for the dequeue at the end.
void HVXVexloHVXRegistrationCenter::_notifyHVXAuthenticationSuccess(const Registration& registration) {
  removeFromQueue(queuedAuthentications_, registration);
  std::erase(currentAuthentications_, registration);
  // Retries are kept by the record's guid. One left behind could authenticate again a record that
  // has just succeeded.
  forgetAuthenticationRetry(registration->guid());
  handlers_.forEach("centerSucceededHVXAuthentication", [this, &registration](auto& listener) {
    listener.centerSucceededHVXAuthentication(*this, registration);
  });
  submitMetric(Metric::authenticate, registration, true, 0, -1, std::nullopt);
  _dequeuePendingRequestsIfNecessary();
}

// Takes the record off all four lists, since one that failed to authenticate must not stay in line
// to register either. The listeners get the registration error and the info; the response code and
// the error object go to the metric only.
void HVXVexloHVXRegistrationCenter::_notifyProvisionFailureResponseCodeRegistrationErrorErrorFatalInfo(
    const Registration& registration, int64_t responseCode, int64_t registrationError,
    const std::optional<HVXError>& error, bool fatal, const hvx::Value& info) {
  removeFromQueue(queuedAuthentications_, registration);
  std::erase(currentAuthentications_, registration);
  removeFromQueue(queuedRegistrations_, registration);
  std::erase(currentRegistrations_, registration);
  // A failure that is not fatal leaves the status alone, and so does a fatal one when the status
  // is ordered after HTTPRegistering.
  if (fatal && registration->registrationStatus() <= HVXDRegistrationStatusHTTPRegistering) {
    registration->setRegistrationStatus(HVXDRegistrationStatusFailed);
  }
  HVXRegistrationLogEvent(false, "Registration", "HVX Authentication failure", kNotifyFailureSound);
  handlers_.forEach("centerFailedHVXAuthenticationErrorInfo", [&](auto& listener) {
    listener.centerFailedHVXAuthenticationErrorInfo(*this, registration, registrationError, info);
  });
  submitMetric(Metric::authenticate, registration, false, responseCode, registrationError, error);
  _dequeuePendingRequestsIfNecessary();
}

// Leaves the authentication lists untouched. The status is set before the listeners run, so they
// find the record already registered.
void HVXVexloHVXRegistrationCenter::_notifyRegistrationSuccess(const Registration& registration) {
  removeFromQueue(queuedRegistrations_, registration);
  std::erase(currentRegistrations_, registration);
  registration->setRegistrationStatus(HVXDRegistrationStatusRegistered);
  QLLog(kRegistrationLog, "HVX registration success");
  handlers_.forEach("centerSucceededRegistration", [this, &registration](auto& listener) {
    listener.centerSucceededRegistration(*this, registration);
  });
  submitMetric(Metric::registration, registration, true, 0, -1, std::nullopt);
  _dequeuePendingRequestsIfNecessary();
}

// The plain form of the failure: it does not keep the credentials, so the record's URIs, vetted
// e-mails and registration certificate are cleared.
void HVXVexloHVXRegistrationCenter::_notifyRegistrationFailureResponseCodeRegistrationErrorErrorInfo(
    const Registration& registration, int64_t responseCode, int64_t registrationError,
    const std::optional<HVXError>& error, const hvx::Value& info) {
  notifyRegistrationFailure(registration, responseCode, registrationError, error, info, false);
}

// Common end of the registration failures. With keepCredentials only the status may change;
// without it the registration data is wiped and the status is left as it was. Either way the
// record is saved, the listeners are told and the dequeue is kicked.
void HVXVexloHVXRegistrationCenter::notifyRegistrationFailure(const Registration& registration, int64_t responseCode,
                                                              int64_t registrationError,
                                                              const std::optional<HVXError>& error,
                                                              const hvx::Value& info, bool keepCredentials) {
  removeFromQueue(queuedAuthentications_, registration);
  std::erase(currentAuthentications_, registration);
  removeFromQueue(queuedRegistrations_, registration);
  std::erase(currentRegistrations_, registration);
  if (keepCredentials) {
    // Nothing says the credentials are bad: the record waits, authenticated, to register again.
    if (registration->registrationStatus() == HVXDRegistrationStatusHTTPRegistering) {
      // Only a record caught in HTTPRegistering steps back; with any other status it keeps that
      // status.
      registration->setRegistrationStatus(HVXDRegistrationStatusAuthenticated);
    }
  } else {
    // The record has to be authenticated and registered again.
    if (registration->registrationType() == kHVXRegistrationTypePhoneNumber) {
      // Phone records lose their main ID and authentication token as well, while an account keeps
      // both and loses only the fields cleared below for every type.
      registration->setMainID(std::nullopt);
      registration->setAuthenticationToken(std::nullopt);
    }
    registration->setUris(std::nullopt);
    registration->setVettedEmails(std::nullopt);
    registration->setRegistrationCert(std::nullopt);
  }
  // Saved before the listeners run, so that what they react to is already what was handed to the
  // keychain.
  registration->saveToKeychain();
  HVXRegistrationLogEvent(false, "Registration", "HVX registration failure", kNotifyFailureSound);
  handlers_.forEach("centerFailedRegistrationErrorInfo", [&](auto& listener) {
    listener.centerFailedRegistrationErrorInfo(*this, registration, registrationError, info);
  });
  submitMetric(Metric::registration, registration, false, responseCode, registrationError, error);
  _dequeuePendingRequestsIfNecessary();
}

// Only tells the listeners about the group: no list, record or metric changes here, and an empty
// group is not announced.
void HVXVexloHVXRegistrationCenter::_notifyAllSuccessfulRegistrations(const RegistrationList& registrations) {
  if (registrations.empty()) return;
  QLLog(kRegistrationLog, "All HVX registrations success");
  handlers_.forEach("centerAllSucceededRegistrations", [this, &registrations](auto& listener) {
    listener.centerAllSucceededRegistrations(*this, registrations);
  });
}

void HVXVexloHVXRegistrationCenter::_notifyEmailQuerySuccessEmailInfo(const Registration& registration,
                                                                      const hvx::Value::Array& emailInfo) {
  // For a disabled record the metric is left out along with the listener call.
  if (registration->isDisabled()) {
    QLLog(kRegistrationLog, "Not reflecting back email query success, registration is disabled: %@", registration);
    return;
  }
  handlers_.forEach("centerSucceededCurrentEmailsRequestEmailInfo", [&](auto& listener) {
    listener.centerSucceededCurrentEmailsRequestEmailInfo(*this, registration, emailInfo);
  });
  submitMetric(Metric::getHandles, registration, true, 0, -1, std::nullopt);
}

// The disabled check comes before the registration event, so such a record causes neither the
// event nor a listener call nor a metric.
void HVXVexloHVXRegistrationCenter::_notifyEmailQueryFailureResponseCodeRegistrationErrorErrorInfo(
    const Registration& registration, int64_t responseCode, int64_t registrationError,
    const std::optional<HVXError>& error, const hvx::Value& info) {
  if (registration->isDisabled()) {
    QLLog(kRegistrationLog, "Not reflecting back email query failure, registration is disabled: %@", registration);
    return;
  }
  HVXRegistrationLogEvent(false, "Registration", "Email query failure", kNotifyFailureSound);
  handlers_.forEach("centerFailedCurrentEmailsRequestErrorInfo", [&](auto& listener) {
    listener.centerFailedCurrentEmailsRequestErrorInfo(*this, registration, registrationError, info);
  });
  submitMetric(Metric::getHandles, registration, false, responseCode, registrationError, error);
}

}  // namespace hvx::regcontroller
