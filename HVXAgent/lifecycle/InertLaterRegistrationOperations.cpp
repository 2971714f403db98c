#include "HVXAgent/lifecycle/InertLaterRegistrationOperations.h"

#include "HVXAgent/neighbours/api/NotYetAvailable.h"

namespace hvx::lifecycle {

namespace {

void note(const char* operation) { logNotYetAvailable("HVXDAccount", operation); }

}  // namespace

void InertLaterRegistrationOperations::_refreshRegistration(const Account&) { note("_refreshRegistration"); }
void InertLaterRegistrationOperations::validateProfile(const Account&) { note("validateProfile"); }
void InertLaterRegistrationOperations::deactivateAndPurgeIdentify(const Account&) {
  note("deactivateAndPurgeIdentify");
}
void InertLaterRegistrationOperations::validateCredentials(const Account&,
                                                           hvx::accounts::ValidateCredentialsCompletion completion) {
  note("validateCredentialsWithDeliveryCompletionBlock:");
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
