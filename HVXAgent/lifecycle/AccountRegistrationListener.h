#pragma once

#include <memory>

#include "HVXAgent/accounts/api/AccountRegistrationFields.h"
#include "HVXAgent/authentication/api/HVXVexloIDRegistrationCenterListener.h"
#include "HVXAgent/authentication/api/HVXVexloSMSRegistrationCenterListener.h"
#include "HVXAgent/lifecycle/RegistrationOperationGroups.h"
#include "HVXAgent/regcontroller/api/HVXRegistrationPushHandlerListener.h"
#include "HVXAgent/regcontroller/api/HVXVexloHVXRegistrationCenterListener.h"
#include "HVXAgent/regcontroller/api/HVXVexloRegistrationControllerListener.h"
#include "platform/system/QLSystemMonitorListener.h"

namespace hvx::lifecycle {

// One account's ears: what the registration controller, the three centers, the system monitor
// and the account's push handler report reaches the account's registration category through
// this object, which holds the account weakly (a report after the account is gone does
// nothing). The account keeps it and removes it from each sender when it goes. Main queue.
class AccountRegistrationListener final : public hvx::accounts::AccountRegistrationListeners,
                                          public HVXVexloRegistrationControllerListener,
                                          public HVXVexloSMSRegistrationCenterListener,
                                          public HVXVexloIDRegistrationCenterListener,
                                          public HVXVexloHVXRegistrationCenterListener,
                                          public QLSystemMonitorListener,
                                          public HVXRegistrationPushHandlerListener {
 public:
  // Stores the links and nothing more: no sender learns of the listener here, so building one has
  // no effect until its accessors are used to register it. The parts are kept by reference, and
  // passing a temporary would leave parts_ dangling.
  AccountRegistrationListener(const std::shared_ptr<::HVXDAccount>& account, const RegistrationParts& parts)
      : account_(account), parts_(parts) {}

  // The account's listener object, made and kept on the account on first use; null for none.
  static std::shared_ptr<AccountRegistrationListener> forAccount(const std::shared_ptr<::HVXDAccount>& account,
                                                                 const RegistrationParts& parts);

  // ---- AccountRegistrationListeners ----
  const HVXVexloRegistrationControllerListener* controllerListener() const override { return this; }
  // Each accessor converts this to a different base. With several polymorphic bases those pointers
  // can hold different addresses, so a sender has to be given the same interface's pointer when
  // adding and when removing.
  const HVXVexloSMSRegistrationCenterListener* smsCenterListener() const override { return this; }
  // The pointer is non-owning, and a sender that keeps it raw depends on being told to drop it
  // before this object is destroyed.
  const HVXVexloIDRegistrationCenterListener* idCenterListener() const override { return this; }
  // The HVX center has one override below, the current e-mails report; the many e-mail, handle and
  // region reports belong to the ID center.
  const HVXVexloHVXRegistrationCenterListener* hvxCenterListener() const override { return this; }
  // The monitor's reports carry no account, so each account that should hear them needs its own
  // listener registered.
  const QLSystemMonitorListener* systemMonitorListener() const override { return this; }
  // Serves the token, bag and profile push overrides, which share this one registration.
  const HVXRegistrationPushHandlerListener* pushHandlerListener() const override { return this; }

  // ---- HVXVexloRegistrationControllerListener: how the account's registrations go ----
  void registrationControllerRegistrationWillStart(HVXVexloRegistrationController& controller,
                                                  const std::shared_ptr<HVXVexloRegistration>& record) override;
  // Takes the record as a shared pointer, so an override that needs it beyond the call can keep a
  // copy instead of the reference.
  void registrationControllerRegistrationUpdated(HVXVexloRegistrationController& controller,
                                                const std::shared_ptr<HVXVexloRegistration>& record) override;
  void registrationControllerDeregistrationWillStart(HVXVexloRegistrationController& controller,
                                                    const std::shared_ptr<HVXVexloRegistration>& record) override;
  void registrationControllerRegistrationSucceeded(HVXVexloRegistrationController& controller,
                                                  const std::shared_ptr<HVXVexloRegistration>& record) override;
  // The error code and the info value travel separately; info can itself be a null value, which
  // differs from an error of 0.
  void registrationControllerRegistrationFailedErrorInfo(HVXVexloRegistrationController& controller,
                                                        const std::shared_ptr<HVXVexloRegistration>& record,
                                                        int64_t error, const hvx::Value& info) override;
  // Brings no record, unlike the other controller reports, so the account has to be found through
  // account_.
  void registrationControllerNeedsNewRegistration(HVXVexloRegistrationController& controller) override;

  // ---- QLSystemMonitorListener: what an active account hears of the system ----
  void systemDidFinishMigration() override;
  // Has neither sender nor subject in its arguments; account_ is what ties the system-wide event
  // to one account.
  void systemDidStartBackup() override;
  void systemRestoreStateDidChange() override;
  void systemDidLeaveFirstDataProtectionLock() override;

  // ---- HVXRegistrationPushHandlerListener: the token and bag reports ----
  void handlerPushTokenChanged(const std::shared_ptr<HVXRegistrationPushHandler>& handler,
                               const std::optional<hvx::Data>& pushToken) override;
  // An absent service is distinct from an empty string here, and an override should keep the two
  // apart.
  void handlerReloadBag(const std::shared_ptr<HVXRegistrationPushHandler>& handler,
                        const std::optional<std::string>& service) override;

  // ---- the profile pushes and the SMS identification (AccountRegistrationListenerReports.cpp) ----
  void handlerProfileDeviceUpdatedService(const std::shared_ptr<HVXRegistrationPushHandler>& handler,
                                          const std::optional<std::string>& profileID,
                                          const std::optional<hvx::Data>& pushToken,
                                          const std::optional<std::string>& service) override;
  // The status is optional and is passed on as it came, so a push without one stays
  // distinguishable from a push with status 0.
  void handlerProfileHandlesUpdatedStatus(const std::shared_ptr<HVXRegistrationPushHandler>& handler,
                                          const std::optional<std::string>& profileID,
                                          const std::optional<int64_t>& status) override;
  // The e-mail and the status can be absent independently of each other; the listener checks
  // neither and leaves that to the callbacks.
  void handlerProfileEmailConfirmedStatus(const std::shared_ptr<HVXRegistrationPushHandler>& handler,
                                          const std::optional<std::string>& profileID,
                                          const std::optional<std::string>& email,
                                          const std::optional<int64_t>& status) override;
  // Although it comes from a center, this report goes to the profile push callbacks and not to the
  // authentication callbacks. The token stays in its SensitiveString type all the way through.
  void centerSucceededIdentificationPhoneNumberToken(HVXVexloSMSRegistrationCenter& center,
                                                     const std::shared_ptr<HVXVexloRegistration>& identification,
                                                     const std::string& phoneNumber,
                                                     const hvx::SensitiveString& token) override;

  // ---- the authentication center and the device center's current e-mails (same file) ----
  void centerStartedAuthenticating(HVXVexloIDRegistrationCenter& center, const std::shared_ptr<HVXVexloRegistration>& record) override;
  // Changes nothing on the account or record by itself; what follows from a successful
  // authentication is decided in succeededAuthentication.
  void centerSucceededAuthentication(HVXVexloIDRegistrationCenter& center, const std::shared_ptr<HVXVexloRegistration>& record) override;
  void centerFailedAuthenticationErrorInfo(HVXVexloIDRegistrationCenter& center, const std::shared_ptr<HVXVexloRegistration>& record,
                                           int64_t error, const hvx::Value& info) override;
  // The address is part of the report because the record alone doesn't say which link confirmation
  // has finished.
  void centerSucceededLinkHandlesConfirmationEmailAddress(HVXVexloIDRegistrationCenter& center,
                                                          const std::shared_ptr<HVXVexloRegistration>& record,
                                                          const std::string& emailAddress) override;
  void centerFailedLinkHandlesConfirmationEmailAddressErrorInfo(HVXVexloIDRegistrationCenter& center,
                                                                const std::shared_ptr<HVXVexloRegistration>& record,
                                                                const std::string& emailAddress, int64_t error,
                                                                const hvx::Value& info) override;
  // Reports that the validation request succeeded, which is separate from the profile push that
  // tells of a confirmed e-mail.
  void centerSucceededEmailValidationRequestEmailAddress(HVXVexloIDRegistrationCenter& center,
                                                         const std::shared_ptr<HVXVexloRegistration>& record,
                                                         const std::string& emailAddress) override;
  void centerFailedEmailValidationRequestEmailAddressErrorInfo(HVXVexloIDRegistrationCenter& center,
                                                               const std::shared_ptr<HVXVexloRegistration>& record,
                                                               const std::string& emailAddress, int64_t error,
                                                               const hvx::Value& info) override;
  // Takes a plain handle string, where the e-mail reports take an address; it is handed on
  // unparsed.
  void centerSucceededUnlinkHandleRequestHandle(HVXVexloIDRegistrationCenter& center, const std::shared_ptr<HVXVexloRegistration>& record,
                                                const std::string& handle) override;
  void centerFailedUnlinkHandleRequestHandleErrorInfo(HVXVexloIDRegistrationCenter& center, const std::shared_ptr<HVXVexloRegistration>& record,
                                                      const std::string& handle, int64_t error,
                                                      const hvx::Value& info) override;
  // Success and verified are two different answers: a call with verified false still takes the
  // success path and reaches succeededRegionValidation, so the callback must look at the flag.
  void centerSucceededRegionValidationRegionIDPhoneNumberExtraContextVerified(
      HVXVexloIDRegistrationCenter& center, const std::shared_ptr<HVXVexloRegistration>& record, const std::optional<std::string>& regionID,
      const std::optional<std::string>& phoneNumber, const hvx::Value& extraContext, bool verified) override;
  // Unlike the success report, this one names no region or phone number, so the record is the link
  // back to the request.
  void centerFailedRegionValidationErrorInfo(HVXVexloIDRegistrationCenter& center, const std::shared_ptr<HVXVexloRegistration>& record,
                                             int64_t error, const hvx::Value& info) override;
  void centerSucceededCurrentEmailsRequestEmailInfo(HVXVexloHVXRegistrationCenter& center, const std::shared_ptr<HVXVexloRegistration>& record,
                                                    const hvx::Value::Array& emailInfo) override;

 private:
  // Weak because the account keeps this listener: a strong pointer back would form a cycle, and
  // neither object would be freed.
  std::weak_ptr<::HVXDAccount> account_;
  // Read at the time of each report and not copied, so a part put in place after construction is
  // still seen. The parts must outlive every listener that refers to them.
  const RegistrationParts& parts_;
};

}  // namespace hvx::lifecycle
