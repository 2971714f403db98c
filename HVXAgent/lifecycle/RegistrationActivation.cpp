/*
 * Switches an account's registration on and off and reacts to system migration and restore.
 * Activation adds the listeners, rebuilds the record, checks that the device supports it, stores
 * the server address and then registers, checks or leaves the account; deactivation undoes this in
 * an order that keeps the record available until its last use. The flags and push handler in the
 * account's registration fields are the shared state, and isRegistrationActive makes repeated
 * calls harmless to the listener set. Ad hoc and local accounts skip all of it and just have that
 * flag changed.
 */
#include "HVXAgent/lifecycle/RegistrationActivation.h"

#include <memory>
#include <optional>
#include <string>

#include "HVXAgent/accounts/api/HVXDAccount.h"
#include "HVXAgent/accounts/api/HVXDAccountController.h"
#include "HVXAgent/authentication/api/HVXVexloIDRegistrationCenter.h"
#include "HVXAgent/authentication/api/HVXVexloSMSRegistrationCenter.h"
#include "HVXAgent/core/api/HVXDService.h"
#include "HVXAgent/lifecycle/AccountRegistrationListener.h"
#include "HVXAgent/lifecycle/LifecycleLog.h"
#include "HVXAgent/lifecycle/ServerAddress.h"
#include "HVXAgent/regcontroller/api/HVXDRegistrationPushManager.h"
#include "HVXAgent/regcontroller/api/HVXRegistrationPushHandler.h"
#include "HVXAgent/regcontroller/api/HVXVexloHVXRegistrationCenter.h"
#include "HVXAgent/regcontroller/api/HVXVexloHeartbeatCenter.h"
#include "HVXAgent/regcontroller/api/HVXVexloRegistrationController.h"
#include "HVXAgent/registration/api/HVXDRegistrationStatus.h"
#include "HVXAgent/registration/api/HVXVexloRegistration.h"
#include "HVXAgent/registration/api/HVXVexloRegistrationKeychainManager.h"
#include "platform/device/PXDeviceSupport.h"
#include "platform/foundation/HVXAccountType.h"
#include "platform/foundation/HVXServiceDefaultsKeys.h"
#include "platform/prefs/QLPreferences.h"
#include "platform/prefs/TrustedOverrides.h"
#include "platform/runtime/Queue.h"
#include "platform/runtime/QLTimer.h"
#include "platform/serverbag/HVXServerBag.h"
#include "platform/strings/AsciiCase.h"
#include "platform/system/QLSystemMonitor.h"

namespace hvx::lifecycle {

namespace {

// Used for the log line alone, so an empty string is good enough when device support is absent.
std::string environmentText() {
  auto device = PXDeviceSupport::sharedInstance();
  return device ? device->deviceInformationString() : std::string();
}

// Empty for an account without a service, which then cannot equal the pairing service name in
// stopRegistrationAgent.
std::string serviceIdentifier(const ::HVXDAccount& account) {
  return account.service() ? account.service()->identifier() : std::string();
}

// The one line activation and deactivation each begin with.
void logSwitch(const char* text, const ::HVXDAccount& account) {
  // The record may be null here; the type is then logged as a phone number and the registration as
  // (null).
  const std::shared_ptr<HVXVexloRegistration> record = account.registration();
  const char* type = record && record->registrationType() == kHVXRegistrationTypeAccount ? "VexloID" : "Phone Number";
  QLLog(kRegistrationLog, text, account.uniqueID(), QLTruncatedLoggingStringForString(account.loginID().value_or("")),
        serviceIdentifier(account), std::string(type), environmentText(),
        record ? record->description() : std::string("(null)"));
}

// Such accounts get no listeners, push handler or tracking from activation, so deactivation has to
// take the same shortcut and not try to give any back.
bool onlyFlipsTheFlag(const ::HVXDAccount& account) {
  return account.isAdHocAccount() || account.accountType() == kHVXAccountTypeLocal;
}

}  // namespace

void RegistrationActivation::activateRegistration(const Account& account) {
  platform::assertMainQueue();
  if (!account) return;
  hvx::accounts::AccountWorkingFlags& flags = account->registrationFields().flags;
  if (onlyFlipsTheFlag(*account)) {
    flags.isRegistrationActive = true;
    return;
  }
  // A second activation stops here; without this the push handler would be replaced and the
  // tracking started again.
  if (flags.isRegistrationActive) return;
  // Runs before the record is rebuilt, so the account is already listening when the rebuild and
  // the registration produce events. The refusal branch below has to undo it.
  listen(account);
  if (hvx::trustedDomainBoolForKey(kOverridesDomain, kForcePurgeRegistrationDataKey)) {
    QLWarn(kWarningLog, "****** Purged keychain data ******");
    // Has to happen before the rebuild, which would otherwise work from the stored registrations.
    // The setting is switched off right after, so one request leads to one purge and not to a
    // purge at each activation.
    if (auto store = ::HVXVexloRegistrationKeychainManager::sharedInstance()) store->removeAllRegistrations();
    QLSetDomainBoolForKey(kOverridesDomain, kForcePurgeRegistrationDataKey, false);
  }
  parts_.record->rebuildRegistrationInfo(account, true);
  logSwitch("*** Activating registration: %@   Login: %@   Service: %@   Type: %@   Environment: %@   Registration: %@",
            *account);
  const std::shared_ptr<HVXVexloRegistration> record = account->registration();
  // The record is tested after the rebuild, because this is the record that would be registered.
  // An account without a record passes and goes on.
  if (record && !::HVXVexloRegistrationController::systemSupportsRegistrationInfo(record)) {
    QLWarn(kWarningLog, "Registration info is not supported on this device, disabling: %@", record->description());
    QLWarn(kWarningLog, "   ** Failed enabling registration, disabling... **");
    // Nothing of the half-made activation may stay behind (the rebuild's active tracking of the
    // record included): an inactive account is not deactivated again. The device refused, not
    // the user: the user-disabled mark stays unset.
    releasePushes(account);
    // Follows releasePushes on purpose: that call marks the push handler unregistered, and this
    // one drops the handler.
    stopListening(account);
    if (auto controller = ::HVXVexloRegistrationController::sharedInstance()) controller->stopTrackingActiveRegistration(record);
    if (auto registry = ::HVXDAccountController::sharedInstance()) registry->_disablePrimaryAccountWithUniqueID(account->uniqueID());
    return;
  }
  // Set after the support check, so a refused account still counts as inactive and a later
  // activation can try again.
  flags.isRegistrationActive = true;
  if (record) {
    record->setIsDisabled(false);
    if (auto controller = ::HVXVexloRegistrationController::sharedInstance()) controller->startTrackingActiveRegistration(record);
  }
  writeServer(account);
  QLLog(kRegistrationLog, "Priming Server bag");
  HVXServerBag::sharedInstance();
  QLLog(kRegistrationLog, "...done");
  parts_.status->updateRegistrationStatusWithErrorInfo(account, -1, std::nullopt);
  if (record && record->registrationType() == kHVXRegistrationTypePhoneNumber) {
    if (auto sms = ::HVXVexloSMSRegistrationCenter::sharedInstance()) sms->resetSMSCounterAfterCoolDown();
  }
  // Last, once the flag, the tracking, the server defaults and the status are in place, because
  // this may start a registration at once.
  registerCheckOrLeave(parts_, account);
}

// Takes the server from the server bag's URL and stores it in the account defaults. If there is no
// bag or no usable address, the existing defaults stay untouched and activation carries on.
void RegistrationActivation::writeServer(const Account& account) {
  const std::shared_ptr<HVXServerBag> bag = HVXServerBag::sharedInstance();
  const std::optional<ServerAddress> server = bag ? serverAddressOfURL(bag->bagURL()) : std::nullopt;
  if (!server) {
    QLWarn(kWarningLog, "Couldn't get bag url");
    return;
  }
  hvx::ValueDictionary change;
  change.set(std::string(kHVXServiceDefaultsServerHostKey), hvx::Value(server->host));
  // The port is written when the address has one. An address with port 8443 changes both keys,
  // while one without a port changes the host and leaves any stored port alone.
  if (server->port) change.set(std::string(kHVXServiceDefaultsServerPortKey), hvx::Value(*server->port));
  account->_writeAccountDefaultsForce(change, true);
  QLLog(kRegistrationLog, "Using server: %@:%@", server->host,
        server->port ? std::to_string(*server->port) : std::string("(null)"));
}

// Picks one of four ways forward, and the order matters. Migration wins even over a valid
// registration; next a registered device is merely checked; then a record that cannot register is
// left alone; what remains is registered. With no record and no registration the last branch
// applies. The registration refresh follows in all four cases.
void registerCheckOrLeave(const RegistrationParts& parts, const Account& account) {
  hvx::accounts::AccountWorkingFlags& flags = account->registrationFields().flags;
  // Read before the migration test, but it has no effect on an account whose record needs
  // migrating.
  const bool registered = parts.record->isDeviceRegistered(account);
  const std::shared_ptr<HVXVexloRegistration> record = account->registration();
  if (record && record->needsMigration()) {
    QLLog(kRegistrationLog, "****** Forcing Registration, needs migration ******");
    flags.shouldRequeryHandles = true;
    parts.requests->_registerAccount(account);
  } else if (registered) {
    parts.record->checkRegistration(account);
  } else if (record && !record->canRegister()) {
    QLLog(kRegistrationLog,
          "****** NOT Forcing Registration, we were active, but unregistered, however there's nothing to register: %@ "
          "******",
          record->description());
  } else {
    // Assigned, not just raised: a record that already has a certificate asks for its handles
    // again, while one without a certificate, or no record, clears an earlier request.
    flags.shouldRequeryHandles = record && record->registrationCert().has_value();
    QLLog(kRegistrationLog, "****** Forcing Registration, we were active, but unregistered: %@ ******",
          account->smallDescription());
    parts.requests->_registerAccount(account);
  }
  parts.later->_refreshRegistration(account);
}

// The steps follow what each still needs. The registered check, the agent stop and the keychain
// work use the account's record, so the record is detached after them. The local pointer keeps the
// record alive to the end, and the flags are reset as the final step.
void RegistrationActivation::deactivateRegistration(const Account& account) {
  platform::assertMainQueue();
  if (!account) return;
  hvx::accounts::AccountRegistrationFields& fields = account->registrationFields();
  if (onlyFlipsTheFlag(*account)) {
    fields.flags.isRegistrationActive = false;
    return;
  }
  // An account that is already inactive has nothing to give back, and its set-up handlers are not
  // called a second time.
  if (!fields.flags.isRegistrationActive) return;
  logSwitch("*** Deactivating registration: %@   Login: %@   Service: %@   Type: %@   Environment: %@   Registration: %@",
            *account);
  const std::shared_ptr<HVXVexloRegistration> record = account->registration();
  if (record) {
    if (auto controller = ::HVXVexloRegistrationController::sharedInstance()) controller->stopTrackingActiveRegistration(record);
    // The confirmed e-mail addresses are cleared and saved first, so a record that stays in the
    // keychain through the unregister branch does not bring them back.
    record->setVettedEmails(std::nullopt);
    record->saveToKeychain();
  }
  // A registered device goes through the unregister request. One that is not registered has
  // nothing to withdraw, so its stored record is simply removed.
  if (parts_.record->isDeviceRegistered(account)) {
    QLLog(kRegistrationLog, "*** simply marking account as unregistered: %@", account->smallDescription());
    parts_.requests->_unregisterAccount(account);
  } else {
    QLLog(kRegistrationLog, "*** removing registration from keychain: %@", record ? record->description() : "(null)");
    if (record) record->removeFromKeychain();
  }
  // Must run before setRegistration(nullptr) below, because it fetches the record from the account
  // and returns early without one.
  stopRegistrationAgent(account);
  releasePushes(account);
  fields.flags.isRegistrationActive = false;
  if (record) record->setIsDisabled(true);
  parts_.later->_refreshRegistration(account);
  stopListening(account);
  // The timer is invalidated before it is released, so it cannot fire for an account that has been
  // switched off.
  if (fields.restoreTimer) fields.restoreTimer->invalidate();
  fields.restoreTimer.reset();
  fields.dateOfLastHandlesCheck.reset();
  account->setRegistration(nullptr);
  // A client waiting for the set-up hears now: its account will not register any more.
  for (auto& handler : account->takeSetupHandlers()) {
    if (handler) handler(account);
  }
  // Resets all the working flags, pending checks and requery requests included, so the next
  // activation starts from the defaults.
  fields.flags = hvx::accounts::AccountWorkingFlags{};
}

void RegistrationActivation::listen(const Account& account) {
  parts_.record->registerForDeviceCenterNotifications(account);
  // The same per-account listener goes to each center below. stopListening fetches it again by
  // account and removes it by address, so an extra center added here needs its matching removal
  // there.
  const std::shared_ptr<AccountRegistrationListener> listener = AccountRegistrationListener::forAccount(account, parts_);
  if (auto monitor = QLSystemMonitor::sharedInstance()) monitor->addListener(listener);
  if (auto controller = ::HVXVexloRegistrationController::sharedInstance()) controller->addListener(listener);
  if (auto sms = ::HVXVexloSMSRegistrationCenter::sharedInstance()) sms->addListener(listener);
  if (auto id = ::HVXVexloIDRegistrationCenter::sharedInstance()) id->addListener(listener);
  if (auto center = ::HVXVexloHVXRegistrationCenter::sharedInstance()) center->addListener(listener);
  hvx::accounts::AccountRegistrationFields& fields = account->registrationFields();
  // A new handler for each activation. It gets its listener before it is marked registered, so a
  // push that arrives right away finds someone to deliver to.
  fields.pushHandler = HVXRegistrationPushHandler::create();
  fields.pushHandler->addListener(listener);
  acceptIncomingPushes(account);
  if (auto pushes = ::HVXDRegistrationPushManager::sharedInstance()) {
    pushes->startTrackingRegisteredAccountID(account->uniqueID());
  }
}

// Reverses the last two steps of listen: the handler stops accepting pushes and the account ID is
// no longer tracked. It needs the push handler, so it belongs before stopListening.
void RegistrationActivation::releasePushes(const Account& account) {
  ignoreIncomingPushes(account);
  if (auto pushes = ::HVXDRegistrationPushManager::sharedInstance()) {
    pushes->stopTrackingRegisteredAccountID(account->uniqueID());
  }
}

// The listeners listen() added and the push handler it made, given back.
void RegistrationActivation::stopListening(const Account& account) {
  hvx::accounts::AccountRegistrationFields& fields = account->registrationFields();
  if (const std::shared_ptr<AccountRegistrationListener> listener = AccountRegistrationListener::forAccount(account, parts_)) {
    if (auto controller = ::HVXVexloRegistrationController::sharedInstance()) controller->removeListener(listener.get());
    if (auto sms = ::HVXVexloSMSRegistrationCenter::sharedInstance()) sms->removeListener(listener.get());
    if (auto id = ::HVXVexloIDRegistrationCenter::sharedInstance()) id->removeListener(listener.get());
    if (auto center = ::HVXVexloHVXRegistrationCenter::sharedInstance()) center->removeListener(listener.get());
    if (auto monitor = QLSystemMonitor::sharedInstance()) monitor->removeListener(listener.get());
    // The listener is detached before the handler is released below; another holder could still
    // keep the handler alive.
    if (fields.pushHandler) fields.pushHandler->removeListener(listener.get());
  }
  parts_.record->deregisterDeviceCenterNotifications(account);
  fields.pushHandler.reset();
}

// Ends the work running for the record: pending actions are cancelled first, then tracking, the
// authenticated entry and the heartbeat are dropped. The record itself stays on the account and in
// the keychain.
void RegistrationActivation::stopRegistrationAgent(const Account& account) {
  platform::assertMainQueue();
  if (!account) return;
  const std::shared_ptr<HVXVexloRegistration> record = account->registration();
  QLLog(kRegistrationLog, "  Stop Registration Agent for: %@", record ? record->description() : "(null)");
  if (!record) return;
  if (auto controller = ::HVXVexloRegistrationController::sharedInstance()) {
    controller->cancelActionsForRegistrationInfo(record);
    controller->stopTrackingRegistration(record);
    controller->removeAuthenticatedRegistration(record);
  }
  if (auto heartbeat = ::HVXVexloHeartbeatCenter::sharedInstance()) heartbeat->removeRegistrationInfo(record);
  // The pairing service also keeps device properties in the account controller, and these are
  // updated with no device list. The identifier is compared ignoring ASCII case.
  if (hvx::asciiEqualIgnoringCase(serviceIdentifier(*account), kNimbroPairingService)) {
    if (auto registry = ::HVXDAccountController::sharedInstance()) registry->updateDevicePropertiesWithDevices(std::nullopt);
  }
}

// Does nothing without a push handler, that is, before listen or after stopListening.
void RegistrationActivation::acceptIncomingPushes(const Account& account) {
  platform::assertMainQueue();
  if (account && account->registrationFields().pushHandler) account->registrationFields().pushHandler->setRegistered(true);
}

// Turns delivery off but keeps the handler and its listener, so acceptIncomingPushes can turn it
// on again without a new activation.
void RegistrationActivation::ignoreIncomingPushes(const Account& account) {
  platform::assertMainQueue();
  if (account && account->registrationFields().pushHandler) account->registrationFields().pushHandler->setRegistered(false);
}

// An account made during set-up skips the extra registration. For the others the record is rebuilt
// first, because migration or restore may have changed what is stored, and the re-registration
// should use the new state.
void RegistrationActivation::reregisterUnlessCreatedDuringSetup(const Account& account) {
  if (account->createdDuringSetup()) {
    QLLog(kRegistrationLog, "Account was created during setup, no need to re-register: %@", account->uniqueID());
    return;
  }
  parts_.record->rebuildRegistrationInfo(account, true);
  parts_.requests->_reregister(account);
}

void RegistrationActivation::systemDidFinishMigration(const Account& account) {
  platform::assertMainQueue();
  if (!account) return;
  QLLog(kRegistrationLog, "Migration is complete, checking to see if we should re-register now");
  reregisterUnlessCreatedDuringSetup(account);
}

void RegistrationActivation::systemDidStartBackup(const Account& account) {
  platform::assertMainQueue();
  if (account) QLLog(kRegistrationLog, "System started backup: %@", account->smallDescription());
}

// Acts on each reported change whatever the set-up state is, which is read for the log alone. An
// account created during set-up skips the re-registration but still gets its pending dependent
// check.
void RegistrationActivation::systemRestoreStateDidChange(const Account& account) {
  platform::assertMainQueue();
  if (!account) return;
  auto monitor = QLSystemMonitor::sharedInstance();
  QLLog(kRegistrationLog, "System restore state changed: %@",
        std::string(monitor && monitor->isSetup() ? "set up" : "not set up"));
  reregisterUnlessCreatedDuringSetup(account);
  if (account->pendingDependantCheck()) {
    QLLog(kDependentChecksLog, "We had a pending GDR, kicking it off now: %@", account->uniqueID());
    // Cleared before the check is issued, so a mark set again while it runs is kept for the next
    // change. ProfilePushCallbacks::deviceUpdated sets it when a device push arrives too early.
    account->setPendingDependantCheck(false);
    parts_.dependents->issueDependantCheck(account);
  }
}

}  // namespace hvx::lifecycle
