/*
 * Picks the next request a record is ready for and queues it with the device registration center.
 * Required fields are checked first, then the credentials decide between registering and
 * authenticating. True means the center accepted the request, not that the server has answered.
 */
#include <memory>
#include <optional>
#include <string>

#include "HVXAgent/regcontroller/api/HVXVexloHVXRegistrationCenter.h"
#include "HVXAgent/regcontroller/api/HVXVexloRegistrationController.h"
#include "HVXAgent/regcontroller/api/RegistrationControllerLog.h"
#include "HVXAgent/registration/api/HVXDRegistrationStatus.h"
#include "HVXAgent/registration/api/HVXVexloRegistration.h"
#include "platform/log/QLLog.h"

using hvx::regcontroller::kRegistrationLog;

namespace {

bool isEmpty(const std::optional<std::string>& text) { return !text || text->empty(); }

}  // namespace

bool HVXRegistrationSendAuthenticationOrRegistration(const std::shared_ptr<HVXVexloRegistration>& registration) {
  if (!registration) return false;
  const bool isAccount = registration->registrationType() == kHVXRegistrationTypeAccount;
  const char* missing = nullptr;
  // The first gap found decides the logged message: an account lacking both profile ID and region
  // ID reports only the profile ID. The main ID need only be present, whereas the account fields
  // must also be non-empty.
  if (!registration->mainID()) {
    missing = "Missing MainID, Not sending HVX Authentication/Register for: %@";
  } else if (isAccount && isEmpty(registration->profileID())) {
    missing = "Missing ProfileID, Not sending HVX Authentication/Register for: %@";
  } else if (isAccount && isEmpty(registration->regionID())) {
    missing = "Missing regionID, Not sending HVX Authentication/Register for: %@";
  } else if (isAccount && isEmpty(registration->regionBasePhoneNumber())) {
    missing = "Missing regionBasePhoneNumber, Not sending HVX Authentication/Register for: %@";
  }
  if (missing) {
    QLLog(kRegistrationLog, missing, registration);
    return false;
  }
  std::shared_ptr<HVXVexloHVXRegistrationCenter> center = HVXVexloHVXRegistrationCenter::sharedInstance();
  // The certificate is tested first, so a record holding both a certificate and a token registers
  // and does not authenticate again.
  if (registration->authenticationCert()) {
    QLLog(kRegistrationLog, "Sending HVX Registration for: %@", registration);
    return center && center->sendRegistration(registration);
  }
  // Reached only without a certificate. A record with neither credential ends in the false below.
  if (registration->authenticationToken()) {
    QLLog(kRegistrationLog, "Sending HVX Authentication for: %@", registration);
    return center && center->authenticateRegistration(registration);
  }
  QLLog(kRegistrationLog, "Not sending HVX Registration or Authentication for: %@", registration);
  return false;
}
