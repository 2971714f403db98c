/*
 * Fills the registration interface with operations that do no work: each passes its name to one
 * logging helper and returns, leaving the account and the other arguments untouched. Callers
 * therefore get no error and cannot tell from the call that nothing happened. The credential check
 * is the exception, since its caller waits for a completion, which is called before the method
 * returns. No state is kept between calls, so their order does not matter.
 */
#include "HVXAgent/lifecycle/InertLaterRegistrationOperations.h"

#include "HVXAgent/neighbours/api/NotYetAvailable.h"

namespace hvx::lifecycle {

namespace {

// Every operation of the registration interface here reports through this helper, under the class
// name HVXDAccount. The text is a fixed literal and holds no argument values, so aliases, tokens
// and message IDs do not reach the log from here.
void note(const char* operation) { logNotYetAvailable("HVXDAccount", operation); }

}  // namespace

void InertLaterRegistrationOperations::activateRegistration(const Account&) { note("activateRegistration"); }
void InertLaterRegistrationOperations::deactivateRegistration(const Account&) { note("deactivateRegistration"); }
void InertLaterRegistrationOperations::registerAccount(const Account&) { note("registerAccount"); }
void InertLaterRegistrationOperations::_registerAccount(const Account&) { note("_registerAccount"); }
void InertLaterRegistrationOperations::unregisterAccount(const Account&) { note("unregisterAccount"); }
void InertLaterRegistrationOperations::authenticateAccount(const Account&) { note("authenticateAccount"); }
void InertLaterRegistrationOperations::passwordUpdated(const Account&) { note("passwordUpdated"); }
// The logged name is written with a colon for each argument after the account, here two, unlike
// the C++ name. Search the log for that form.
void InertLaterRegistrationOperations::updateAuthorizationCredentialsToken(const Account&,
                                                                           const std::optional<std::string>&,
                                                                           const std::optional<std::string>&) {
  note("updateAuthorizationCredentials:token:");
}
// Logged with a leading underscore that the C++ name lacks; the same goes for
// reregisterAndReidentify, ignoreIncomingPushes and stopRegistrationAgent.
void InertLaterRegistrationOperations::reregisterAndReProvision(const Account&) { note("_reregisterAndReProvision"); }
// The flag that asks for re-identifying is ignored, so both variants leave the same log line.
void InertLaterRegistrationOperations::reregisterAndReidentify(const Account&, bool) {
  note("_reregisterAndReidentify:");
}
void InertLaterRegistrationOperations::_reregister(const Account&) { note("_reregister"); }
void InertLaterRegistrationOperations::ignoreIncomingPushes(const Account&) { note("_ignoreIncomingPushes"); }
void InertLaterRegistrationOperations::stopRegistrationAgent(const Account&) { note("_stopRegistrationAgent"); }
void InertLaterRegistrationOperations::_reAuthenticate(const Account&) { note("_reAuthenticate"); }
void InertLaterRegistrationOperations::reIdentify(const Account&) { note("reIdentify"); }
void InertLaterRegistrationOperations::reregister(const Account&) { note("reregister"); }
void InertLaterRegistrationOperations::_refreshRegistration(const Account&) { note("_refreshRegistration"); }
void InertLaterRegistrationOperations::validateProfile(const Account&) { note("validateProfile"); }
void InertLaterRegistrationOperations::deactivateAndPurgeIdentify(const Account&) {
  note("deactivateAndPurgeIdentify");
}
// Logs first, then answers on the caller's own stack. A caller must be ready for its completion to
// run before this call returns.
void InertLaterRegistrationOperations::validateCredentials(const Account&,
                                                           hvx::accounts::ValidateCredentialsCompletion completion) {
  note("validateCredentialsWithDeliveryCompletionBlock:");
  // An empty completion is allowed and skipped. Otherwise it gets a default-constructed answer,
  // the same form that the working check gives when it has no account or center.
  if (completion) completion(hvx::accounts::ValidateCredentialsAnswer{});
}
void InertLaterRegistrationOperations::reportSpamWithMessagesToURI(const Account&, const hvx::Value::Array&,
                                                                   const std::string&) {
  note("reportSpamWithMessages:toURI:");
}
void InertLaterRegistrationOperations::reportQalmoUnknownSenderMessageIDMessageServerTimestampToURI(
    const Account&, const std::string&, const std::string&, const hvx::Value&, const std::string&) {
  note("reportQalmoUnknownSender:messageID:messageServerTimestamp:toURI:");
}
// The list is not looked at, so an empty one is logged just like a full one; this holds for the
// other alias operations too.
void InertLaterRegistrationOperations::addAliases(const Account&, const std::vector<std::string>&) {
  note("addAliases:");
}
void InertLaterRegistrationOperations::removeAliases(const Account&, const std::vector<std::string>&) {
  note("removeAliases:");
}
void InertLaterRegistrationOperations::validateAliases(const Account&, const std::vector<std::string>&) {
  note("validateAliases:");
}
void InertLaterRegistrationOperations::unvalidateAliases(const Account&, const std::vector<std::string>&) {
  note("unvalidateAliases:");
}
void InertLaterRegistrationOperations::_addAliases(const Account&, const std::vector<std::string>&) {
  note("_addAliases:");
}
void InertLaterRegistrationOperations::_removeAliases(const Account&, const std::vector<std::string>&) {
  note("_removeAliases:");
}
void InertLaterRegistrationOperations::_validateAliasesValidateAlreadyValid(const Account&,
                                                                            const std::vector<std::string>&, bool) {
  note("_validateAliases:validateAlreadyValid:");
}
// No status is stored and no handle is added, even when the force flag is true.
void InertLaterRegistrationOperations::_setValidationStatusErrorForAliasInfoAddToCurrentHandlesIfNeededForceAdd(
    const Account&, int64_t, int64_t, const std::string&, const std::optional<hvx::Value>&, bool, bool) {
  note("_setValidationStatus:error:forAlias:info:addToCurrentHandlesIfNeeded:forceAdd:");
}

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
