#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/regcontroller/api/HVXVexloRegistrationControllerListener.h"
#include "platform/instances/SharedInstance.h"
#include "platform/value/Value.h"

class HVXVexloRegistration;

// The registration controller: the front door through which the accounts register and
// unregister their registration records. It sends each record to the center that must act next
// (account authentication, phone-number identification, or the device registration center),
// keeps the tracked, authenticated and active record lists, follows the device's SIM, radio and
// name, and tells its listeners how each registration goes. Created on first use during the
// daemon's deferred start-up. Main queue unless said.
class HVXVexloRegistrationController : public hvx::SharedInstance<HVXVexloRegistrationController> {
 public:
  using Registration = std::shared_ptr<HVXVexloRegistration>;
  using RegistrationList = std::vector<Registration>;

  virtual ~HVXVexloRegistrationController() = default;

  // ---- class-level checks: answered from the device facts, no controller needed; any thread ----

  // True when this device supports the identification the account type needs (0 phone number:
  // SMS identification; 1 Vexlo ID: account identification) and the product of the
  // registration service type. False, with a log line, for any other account type, a service
  // type of no known family, or a failed support test.
  static bool systemSupportsServiceType(const std::string& serviceType, int64_t accountType);
  // The same for a record's service type and registration type; logs "We can't register this:
  // %@" when not.
  static bool systemSupportsRegistrationInfo(const Registration& registration);
  // Whether the SIM allows phone-number registration: always on a device without SMS
  // identification; never while the telephony registration state says it cannot register;
  // otherwise with a SIM, or without one when the mobile network needs none.
  static bool validSIMStateForRegistration();

  // ---- listeners ----

  // Adds a listener (held weakly; adding it twice keeps one). Its events follow on the main
  // queue, guarded and over a copy of the list.
  virtual void addListener(const std::shared_ptr<HVXVexloRegistrationControllerListener>& listener) = 0;
  // Removes that very listener; an unknown one is ignored.
  virtual void removeListener(const HVXVexloRegistrationControllerListener* listener) = 0;

  // ---- registering ----

  // Starts the record's next step (account authentication, identification, HVX authentication
  // or registration). True when accepted: the listeners heard registrationWillStart and the
  // record is active. False when refused: refusals of the device, the push token or the system
  // reach the listeners as registrationFailed (errors 1, 14, 1); a record not ready for the
  // device registration center is only logged.
  virtual bool registerInfo(const Registration& registration) = 0;
  // Removes the record from the registration store and sets it Unregistered; with both its
  // certificates also queues its deregistration (true) and tells the listeners.
  virtual bool unregisterInfo(const Registration& registration) = 0;
  // Cancels what the three centers do for the record.
  virtual void cancelActionsForRegistrationInfo(const Registration& registration) = 0;

  // Passed on to the device registration center's reports.
  virtual void reportSpamWithMessagesToURIRegistration(const hvx::Value::Array& messages, const std::string& toURI,
                                                       const Registration& registration) = 0;
  virtual void reportQalmoUnknownSenderMessageIDMessageServerTimestampToURIRegistration(
      const std::string& unknownSender, const std::string& messageID, const hvx::Value& messageServerTimestamp,
      const std::string& toURI, const Registration& registration) = 0;

  // Whether the device supports registration at all (logged).
  virtual bool registrationSupportedForRegistration(const Registration& registration) = 0;
  // Whether the record's registration state lets the device accept / place calls.
  virtual bool validRegistrationStateToAcceptCallsForRegistration(const Registration& registration) = 0;
  virtual bool validRegistrationStateToMakeCallsForRegistration(const Registration& registration) = 0;

  // ---- record lists: adding compares by equality (an equal record is replaced), removing from
  // the tracked list by equality, from the authenticated and active lists by identity ----

  virtual void startTrackingRegistration(const Registration& registration) = 0;
  virtual void stopTrackingRegistration(const Registration& registration) = 0;
  virtual void addAuthenticatedRegistration(const Registration& registration) = 0;
  virtual void removeAuthenticatedRegistration(const Registration& registration) = 0;
  virtual void startTrackingActiveRegistration(const Registration& registration) = 0;
  virtual void stopTrackingActiveRegistration(const Registration& registration) = 0;

  // The lists in order; none while a list is empty.
  virtual std::optional<RegistrationList> trackedRegistrations() const = 0;
  virtual std::optional<RegistrationList> authenticatedRegistrations() const = 0;
  virtual std::optional<RegistrationList> activeRegistrations() const = 0;

  // Active records whose main ID equals `userID` ignoring case; of a registration type; that may
  // send a register request now. New lists in list order.
  virtual RegistrationList activeRegistrationsMatchingUserID(const std::string& userID) const = 0;
  virtual RegistrationList activeRegistrationsOfType(int64_t registrationType) const = 0;
  virtual RegistrationList activeRegistrationsToRegister() const = 0;
};

// Sends the record to the device registration center when it is ready: HVX authentication with
// a token and no certificate, registration with a certificate. False, with a log line, when its
// main ID is missing, an account record lacks its profile ID, region ID or region base phone
// number, or it holds neither; else the center's answer. Main queue.
bool HVXRegistrationSendAuthenticationOrRegistration(const std::shared_ptr<HVXVexloRegistration>& registration);
