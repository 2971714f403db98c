// The controller's notices: what its listeners hear, guarded and over a copy of the list.
#include <memory>

#include "HVXAgent/authentication/api/HVXVexloSMSRegistrationCenter.h"
#include "HVXAgent/regcontroller/HVXVexloRegistrationController.h"
#include "HVXAgent/regcontroller/api/RegistrationControllerLog.h"
#include "HVXAgent/registration/api/HVXDRegistrationStatus.h"
#include "HVXAgent/registration/api/HVXVexloRegistration.h"
#include "platform/log/QLLog.h"

namespace hvx::regcontroller {
namespace {

// True (after the ignore line) for a record whose registration is disabled.
bool ignored(const std::shared_ptr<HVXVexloRegistration>& registration, const char* line) {
  // A null record counts as not ignored, so the notices carry on with it and hand it to the
  // listeners. That is why the callers test `registration` again before they read from it or
  // change it.
  if (!registration || !registration->isDisabled()) return false;
  QLLog(kRegistrationLog, line, registration);
  return true;
}

}  // namespace

// Defined in this source file rather than in the header, so a call with a new lambda from another
// source file would not link. `call` is handed on as an lvalue and not forwarded, because the same
// callable has to serve every listener in the list.
template <class Call>
void HVXVexloRegistrationController::deliver(const char* operation, Call&& call) {
  listeners_.forEach(operation, call);
}

// The record is changed before the event goes out, so a listener that reads its status already
// finds Failed. A disabled record returns first and keeps both its status and its stored entry.
void HVXVexloRegistrationController::_notifyRegistrationFailureErrorInfo(const Registration& registration,
                                                                        int64_t error, const hvx::Value& info) {
  if (ignored(registration, "Ignoring registration failure, registration is disabled: %@")) return;
  if (registration) {
    registration->setRegistrationStatus(HVXDRegistrationStatusFailed);
    if (registration->registrationType() == kHVXRegistrationTypeAccount) {
      QLLog(kRegistrationLog, "Removing registration info from keychain");
      registration->removeFromKeychain();
    }
  }
  // A null record skips the block above but is still announced, with its error and info.
  deliver("registrationControllerRegistrationFailedErrorInfo", [&](HVXVexloRegistrationControllerListener& listener) {
    listener.registrationControllerRegistrationFailedErrorInfo(*this, registration, error, info);
  });
}

// Unlike the failure notice, this one leaves the record's status alone; the caller must have moved
// it on already.
void HVXVexloRegistrationController::_notifyRegistrationSuccess(const Registration& registration) {
  if (ignored(registration, "Ignoring registration success, registration is disabled: %@")) return;
  deliver("registrationControllerRegistrationSucceeded", [&](HVXVexloRegistrationControllerListener& listener) {
    listener.registrationControllerRegistrationSucceeded(*this, registration);
  });
  // Reached only for an enabled record, since the early return above leaves the count untouched
  // for a disabled one. The reset is skipped when there is no shared center.
  if (registration && registration->registrationType() == kHVXRegistrationTypePhoneNumber) {
    if (auto center = ::HVXVexloSMSRegistrationCenter::sharedInstance()) center->resetSMSCounter();
  }
}

void HVXVexloRegistrationController::_notifyAllRegistrationSuccess(const RegistrationList& registrations) {
  // Filtering builds a new list, so the caller's stays as it was and the order is kept: with B
  // disabled, {A, B, C} is delivered as {A, C}. Null entries pass the filter and reach the
  // listeners.
  RegistrationList enabled;
  for (const Registration& registration : registrations) {
    if (!ignored(registration, "Ignoring succeeded registration, registration is disabled: %@")) {
      enabled.push_back(registration);
    }
  }
  deliver("registrationControllerAllRegistrationsSucceeded", [&](HVXVexloRegistrationControllerListener& listener) {
    listener.registrationControllerAllRegistrationsSucceeded(*this, enabled);
  });
}

void HVXVexloRegistrationController::_notifyRegistrationUpdated(const Registration& registration) {
  if (ignored(registration, "Ignoring registration updated, registration is disabled: %@")) return;
  deliver("registrationControllerRegistrationUpdated", [&](HVXVexloRegistrationControllerListener& listener) {
    listener.registrationControllerRegistrationUpdated(*this, registration);
  });
}

void HVXVexloRegistrationController::_notifyRegistrationStarting(const Registration& registration) {
  if (ignored(registration, "Ignoring registration starting, registration is disabled: %@")) return;
  deliver("registrationControllerRegistrationWillStart", [&](HVXVexloRegistrationControllerListener& listener) {
    listener.registrationControllerRegistrationWillStart(*this, registration);
  });
}

// A record disabled before its deregistration is therefore still announced here, whereas its
// registration start would be dropped.
void HVXVexloRegistrationController::_notifyDeregistrationStarting(const Registration& registration) {
  deliver("registrationControllerDeregistrationWillStart", [&](HVXVexloRegistrationControllerListener& listener) {
    listener.registrationControllerDeregistrationWillStart(*this, registration);
  });
}

// No record is involved, so there is nothing to check for being disabled.
void HVXVexloRegistrationController::_notifyNeedsNewRegistration() {
  deliver("registrationControllerNeedsNewRegistration", [&](HVXVexloRegistrationControllerListener& listener) {
    listener.registrationControllerNeedsNewRegistration(*this);
  });
}

}  // namespace hvx::regcontroller
