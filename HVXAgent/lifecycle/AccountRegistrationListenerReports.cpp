// The account listener's forwarding of the authentication center's reports, the device
// center's current e-mails, the profile pushes and the SMS identification.
#include "HVXAgent/lifecycle/AccountRegistrationListener.h"
#include "HVXAgent/lifecycle/AuthenticationCallbacks.h"
#include "HVXAgent/lifecycle/ProfilePushCallbacks.h"

namespace hvx::lifecycle {

using Record = std::shared_ptr<HVXVexloRegistration>;

// The handler argument is left unnamed because the listener belongs to one account and needs no
// sender to find it. The same holds for the other forwarders below.
void AccountRegistrationListener::handlerProfileDeviceUpdatedService(const std::shared_ptr<HVXRegistrationPushHandler>&,
                                                                     const std::optional<std::string>& profileID,
                                                                     const std::optional<hvx::Data>& pushToken,
                                                                     const std::optional<std::string>& service) {
  // The locked pointer keeps the account alive for the whole callback, even if the callback drops
  // other owners. Its release at the end of the block can be the last one and take this listener
  // with it, so no member may be touched after the block.
  if (const Account account = account_.lock()) {
    // The part is used without a check, so profilePushCallbacks has to be set before the listener
    // is registered with a push handler.
    parts_.profilePushCallbacks->deviceUpdated(account, profileID, pushToken, service);
  }
}

// Passes the optional profile ID and status through untouched; comparing the ID with the account's
// own is left to handlesUpdated.
void AccountRegistrationListener::handlerProfileHandlesUpdatedStatus(const std::shared_ptr<HVXRegistrationPushHandler>&,
                                                                     const std::optional<std::string>& profileID,
                                                                     const std::optional<int64_t>& status) {
  if (const Account account = account_.lock()) parts_.profilePushCallbacks->handlesUpdated(account, profileID, status);
}

// A missing e-mail or status doesn't stop the report: with profile ID "p", no e-mail and status 0,
// emailConfirmed receives exactly those three values.
void AccountRegistrationListener::handlerProfileEmailConfirmedStatus(const std::shared_ptr<HVXRegistrationPushHandler>&,
                                                                     const std::optional<std::string>& profileID,
                                                                     const std::optional<std::string>& email,
                                                                     const std::optional<int64_t>& status) {
  if (const Account account = account_.lock()) {
    parts_.profilePushCallbacks->emailConfirmed(account, profileID, email, status);
  }
}

// Calls into the same part as the pushes above, so a change to that part's setup affects the SMS
// identification as well.
void AccountRegistrationListener::centerSucceededIdentificationPhoneNumberToken(HVXVexloSMSRegistrationCenter&,
                                                                                const Record& identification,
                                                                                const std::string& phoneNumber,
                                                                                const hvx::SensitiveString& token) {
  if (const Account account = account_.lock()) {
    // Hands over the token by reference and neither copies nor logs it here; a callback that needs
    // it later must take its own copy.
    parts_.profilePushCallbacks->succeededIdentification(account, identification, phoneNumber, token);
  }
}

// The start report has no result values, so the record is all that tells the callbacks which
// authentication began.
void AccountRegistrationListener::centerStartedAuthenticating(HVXVexloIDRegistrationCenter&, const Record& record) {
  if (const Account account = account_.lock()) parts_.authenticationCallbacks->startedAuthenticating(account, record);
}

// Relies on authenticationCallbacks being set, as do all the center forwarders from here to the
// end.
void AccountRegistrationListener::centerSucceededAuthentication(HVXVexloIDRegistrationCenter&, const Record& record) {
  if (const Account account = account_.lock()) parts_.authenticationCallbacks->succeededAuthentication(account, record);
}

// Keeps the center's error code unmapped; translating it into a registration failure reason
// happens where the account status is stored.
void AccountRegistrationListener::centerFailedAuthenticationErrorInfo(HVXVexloIDRegistrationCenter&,
                                                                      const Record& record, int64_t error,
                                                                      const hvx::Value& info) {
  if (const Account account = account_.lock()) {
    parts_.authenticationCallbacks->failedAuthentication(account, record, error, info);
  }
}

// Does not compare the address with the account's aliases, so the callback has to cope with one
// the account doesn't know.
void AccountRegistrationListener::centerSucceededLinkHandlesConfirmationEmailAddress(HVXVexloIDRegistrationCenter&,
                                                                                     const Record& record,
                                                                                     const std::string& emailAddress) {
  if (const Account account = account_.lock()) {
    parts_.authenticationCallbacks->succeededLinkHandlesConfirmation(account, record, emailAddress);
  }
}

// Failure keeps the address next to the error, so that one failed confirmation can be told from
// others on the same record.
void AccountRegistrationListener::centerFailedLinkHandlesConfirmationEmailAddressErrorInfo(
    HVXVexloIDRegistrationCenter&, const Record& record, const std::string& emailAddress, int64_t error,
    const hvx::Value& info) {
  if (const Account account = account_.lock()) {
    parts_.authenticationCallbacks->failedLinkHandlesConfirmation(account, record, emailAddress, error, info);
  }
}

// Runs synchronously in the center's call: when this returns, the callback has returned too, and
// the string reference needs to last no longer.
void AccountRegistrationListener::centerSucceededEmailValidationRequestEmailAddress(HVXVexloIDRegistrationCenter&,
                                                                                    const Record& record,
                                                                                    const std::string& emailAddress) {
  if (const Account account = account_.lock()) {
    parts_.authenticationCallbacks->succeededEmailValidationRequest(account, record, emailAddress);
  }
}

// Goes to a callback separate from failedLinkHandlesConfirmation although the arguments are
// identical in type; swapping the two would compile without a warning.
void AccountRegistrationListener::centerFailedEmailValidationRequestEmailAddressErrorInfo(
    HVXVexloIDRegistrationCenter&, const Record& record, const std::string& emailAddress, int64_t error,
    const hvx::Value& info) {
  if (const Account account = account_.lock()) {
    parts_.authenticationCallbacks->failedEmailValidationRequest(account, record, emailAddress, error, info);
  }
}

// The account still passes through the lock first, so an unlink that finishes after the account
// has gone changes nothing.
void AccountRegistrationListener::centerSucceededUnlinkHandleRequestHandle(HVXVexloIDRegistrationCenter&,
                                                                           const Record& record,
                                                                           const std::string& handle) {
  if (const Account account = account_.lock()) {
    parts_.authenticationCallbacks->succeededUnlinkHandleRequest(account, record, handle);
  }
}

// Drops the error code and the info: an unlink of handle "h" failing with error 7 arrives as
// account, record and "h". A callback that needs the reason requires a wider
// failedUnlinkHandleRequest signature.
void AccountRegistrationListener::centerFailedUnlinkHandleRequestHandleErrorInfo(HVXVexloIDRegistrationCenter&,
                                                                                 const Record& record,
                                                                                 const std::string& handle, int64_t,
                                                                                 const hvx::Value&) {
  if (const Account account = account_.lock()) {
    parts_.authenticationCallbacks->failedUnlinkHandleRequest(account, record, handle);
  }
}

// Region and phone number stay optional, and verified is forwarded without branching on it, so
// both outcomes share this one path.
void AccountRegistrationListener::centerSucceededRegionValidationRegionIDPhoneNumberExtraContextVerified(
    HVXVexloIDRegistrationCenter&, const Record& record, const std::optional<std::string>& regionID,
    const std::optional<std::string>& phoneNumber, const hvx::Value& extraContext, bool verified) {
  if (const Account account = account_.lock()) {
    parts_.authenticationCallbacks->succeededRegionValidation(account, record, regionID, phoneNumber, extraContext,
                                                              verified);
  }
}

// The info value is passed by reference as the center gave it, null or not.
void AccountRegistrationListener::centerFailedRegionValidationErrorInfo(HVXVexloIDRegistrationCenter&,
                                                                        const Record& record, int64_t error,
                                                                        const hvx::Value& info) {
  if (const Account account = account_.lock()) {
    parts_.authenticationCallbacks->failedRegionValidation(account, record, error, info);
  }
}

// The one forwarder here for the HVX center. An empty list is passed on like a full one, so
// succeededCurrentEmailsRequest sees an answer of no e-mails and not silence.
void AccountRegistrationListener::centerSucceededCurrentEmailsRequestEmailInfo(HVXVexloHVXRegistrationCenter&,
                                                                              const Record& record,
                                                                              const hvx::Value::Array& emailInfo) {
  if (const Account account = account_.lock()) {
    parts_.authenticationCallbacks->succeededCurrentEmailsRequest(account, record, emailInfo);
  }
}

}  // namespace hvx::lifecycle
