/*
 * Does nothing for each dependent check but log the operation's name, so callers can use this part
 * without testing for its absence.
 */
#include "HVXAgent/lifecycle/InertDependentCheckOperations.h"

#include "HVXAgent/neighbours/api/NotYetAvailable.h"

namespace hvx::lifecycle {

namespace {

// Ties the log line to HVXDAccount; the names passed in may differ from the C++ method's, as with
// _issueDependantCheck.
void note(const char* operation) { logNotYetAvailable("HVXDAccount", operation); }

}  // namespace

void InertDependentCheckOperations::issueDependantCheck(const Account&) { note("_issueDependantCheck"); }
void InertDependentCheckOperations::_issueCriticalDependantCheck(const Account&) {
  note("_issueCriticalDependantCheck");
}
void InertDependentCheckOperations::_clearGDRState(const Account&) { note("_clearGDRState"); }
void InertDependentCheckOperations::gdrReAuthenticateIfNecessary(const Account&) {
  note("gdrReAuthenticateIfNecessary");
}
void InertDependentCheckOperations::_saveAndNotifyGDRUpdate(const Account&) { note("_saveAndNotifyGDRUpdate"); }

}  // namespace hvx::lifecycle
