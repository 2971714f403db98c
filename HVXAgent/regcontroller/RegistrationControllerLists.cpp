// The tracked, authenticated and active record lists and their queries.
#include <algorithm>
#include <memory>
#include <optional>
#include <string>

#include "HVXAgent/regcontroller/HVXVexloRegistrationController.h"
#include "HVXAgent/regcontroller/RegistrationFeatureStates.h"
#include "HVXAgent/regcontroller/api/HVXVexloHeartbeatCenter.h"
#include "HVXAgent/regcontroller/api/RegistrationControllerLog.h"
#include "HVXAgent/registration/api/HVXVexloRegistration.h"
#include "platform/log/QLLog.h"
#include "platform/strings/AsciiCase.h"

namespace hvx::regcontroller {
namespace {

using RegistrationList = HVXVexloRegistrationController::RegistrationList;
using Registration = HVXVexloRegistrationController::Registration;

// Equality is whatever the record's isEqual says, so a different object can match. Null entries in
// the list are skipped and never match.
bool holdsEqual(const RegistrationList& list, const Registration& registration) {
  return std::any_of(list.begin(), list.end(),
                     [&](const Registration& kept) { return kept && kept->isEqual(registration); });
}

// Compares shared pointers, that is object identity: two separate records that are isEqual to each
// other do not match here.
bool holdsObject(const RegistrationList& list, const Registration& registration) {
  return std::find(list.begin(), list.end(), registration) != list.end();
}

// Drops every equal entry, not just the first.
void removeEqual(RegistrationList& list, const Registration& registration) {
  std::erase_if(list, [&](const Registration& kept) { return kept && kept->isEqual(registration); });
}

// Adds by equality: an equal record is replaced by this one, now last. True when none was there.
bool addReplacingEqual(RegistrationList& list, const Registration& registration) {
  // Has to be asked before the removal, which would otherwise make every record look new. With A2
  // equal to A, adding A2 to {A, B} leaves {B, A2} and returns false; adding C to {A, B} leaves
  // {A, B, C} and returns true.
  const bool replaced = holdsEqual(list, registration);
  removeEqual(list, registration);
  list.push_back(registration);
  return !replaced;
}

// Callers get nullopt instead of an empty list, and otherwise a copy, so they can start or stop
// tracking records while walking through it.
std::optional<RegistrationList> orNone(const RegistrationList& list) {
  if (list.empty()) return std::nullopt;
  return list;
}

// Removes the very object, logging `line` first; nothing when it is not in the list.
void removeObject(RegistrationList& list, const Registration& registration, const char* line) {
  // Identity matters here: once an equal record has replaced this one in the list, removing the
  // old object does nothing and the newer one stays.
  if (!registration || !holdsObject(list, registration)) return;
  QLLog(kRegistrationLog, line, registration);
  std::erase(list, registration);
}

// Does nothing when there is no shared heartbeat center.
void updateHeartbeat() {
  if (std::shared_ptr<::HVXVexloHeartbeatCenter> heartbeat = ::HVXVexloHeartbeatCenter::sharedInstance()) {
    heartbeat->updateHeartbeat();
  }
}

}  // namespace

void HVXVexloRegistrationController::startTrackingRegistration(const Registration& registration) {
  QLLog(kRegistrationLog, "Adding registration to list of tracked registrations: %@", registration);
  if (!registration) return;
  // An equal record is swapped for the new object without touching the heartbeat, which is updated
  // only when the list gains a record.
  if (holdsEqual(tracked_, registration)) {
    addReplacingEqual(tracked_, registration);
  } else {
    QLLog(kRegistrationLog, "  => Adding registration: %@", registration);
    updateHeartbeat();
    tracked_.push_back(registration);
  }
  // Runs after a swap as well, because the new object may lead to other feature flags than the one
  // it replaced.
  _updateNotifyState();
}

// Matches by equality, unlike the removals from the authenticated and active lists, so an equal
// copy is enough to stop tracking. When nothing matches, neither the feature states nor the
// heartbeat are touched.
void HVXVexloRegistrationController::stopTrackingRegistration(const Registration& registration) {
  if (!registration || !holdsEqual(tracked_, registration)) return;
  QLLog(kRegistrationLog, "Removing registration from list of tracked registrations: %@", registration);
  removeEqual(tracked_, registration);
  _updateNotifyState();
  updateHeartbeat();
}

// Neither the heartbeat nor the feature states are updated, as the published flags are worked out
// from the tracked list alone.
void HVXVexloRegistrationController::addAuthenticatedRegistration(const Registration& registration) {
  QLLog(kRegistrationLog, "Adding registration to list of authenticated registrations: %@", registration);
  if (registration) addReplacingEqual(authenticated_, registration);
}

void HVXVexloRegistrationController::removeAuthenticatedRegistration(const Registration& registration) {
  removeObject(authenticated_, registration, "Removing registration from list of authenticated registrations: %@");
}

// The active list is kept apart from the tracked one: adding a record here does not start tracking
// it.
void HVXVexloRegistrationController::startTrackingActiveRegistration(const Registration& registration) {
  QLLog(kRegistrationLog, "Adding registration to list of active registrations: %@", registration);
  if (registration) addReplacingEqual(active_, registration);
}

void HVXVexloRegistrationController::stopTrackingActiveRegistration(const Registration& registration) {
  removeObject(active_, registration, "Removing registration from list of active registrations: %@");
}

std::optional<RegistrationList> HVXVexloRegistrationController::trackedRegistrations() const { return orNone(tracked_); }
std::optional<RegistrationList> HVXVexloRegistrationController::authenticatedRegistrations() const {
  return orNone(authenticated_);
}
std::optional<RegistrationList> HVXVexloRegistrationController::activeRegistrations() const { return orNone(active_); }

RegistrationList HVXVexloRegistrationController::activeRegistrationsMatchingUserID(const std::string& userID) const {
  RegistrationList matching;
  // Entries are used without a null test, here and in the two queries below; this relies on
  // startTrackingActiveRegistration turning null away.
  for (const Registration& registration : active_) {
    const std::optional<std::string>& mainID = registration->mainID();
    if (mainID && hvx::asciiLowercase(*mainID) == hvx::asciiLowercase(userID)) {
      matching.push_back(registration);
    }
  }
  return matching;
}

// Returns an empty list when nothing matches, not nullopt as activeRegistrations does.
RegistrationList HVXVexloRegistrationController::activeRegistrationsOfType(int64_t registrationType) const {
  RegistrationList matching;
  for (const Registration& registration : active_) {
    if (registration->registrationType() == registrationType) matching.push_back(registration);
  }
  return matching;
}

RegistrationList HVXVexloRegistrationController::activeRegistrationsToRegister() const {
  RegistrationList matching;
  for (const Registration& registration : active_) {
    // Asked anew on each call, so the result holds only for the records' state at that moment.
    if (registration->canSendRegistration()) matching.push_back(registration);
  }
  return matching;
}

void HVXVexloRegistrationController::_updateNotifyState() {
  // The flags are worked out from the whole tracked list each time, so call this after the list
  // has changed, not before. Without feature states, as outside the daemon process, it does
  // nothing.
  if (featureStates_) featureStates_->publish(RegistrationFeatureStates::flagsFor(tracked_));
}

}  // namespace hvx::regcontroller
