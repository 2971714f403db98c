/*
 * Drops a registration's auth token in two steps: the record's own setter runs first, then a
 * request goes to the password manager, so a missing manager ends the work early but leaves the
 * first step done.
 */
#include "HVXAgent/registration/api/HVXRegistrationClearAuthenticationToken.h"

#include "HVXAgent/registration/api/HVXVexloRegistration.h"
#include "HVXAgent/registration/api/RegistrationPasswordManager.h"
#include "platform/log/Logging.h"
#include "platform/strings/AsciiCase.h"
#include "platform/strings/VZIDs.h"

void HVXRegistrationClearAuthenticationToken(const std::shared_ptr<HVXVexloRegistration>& registration) {
  if (!registration) return;
  registration->setAuthenticationToken(std::nullopt);
  auto passwords = hvx::registration::RegistrationPasswordManager::sharedInstance();
  if (!passwords) {
    QLWarn("Password manager not yet available, not removing the account auth token");
    return;
  }
  // A record without a main ID gives an empty text here, and the request still goes out under it.
  const std::string username = hvx::asciiLowercase(QLStripLoginID(registration->mainID().value_or("")));
  passwords->setAuthTokenWithoutWaiting(
      registration->profileID(), username, registration->serviceType().value_or(""), std::nullopt, std::nullopt, 0,
      [](const std::string& profileID, const std::string& user, bool success) {
        QLLog("Successfully removed account auth token (%@:%@): %@", QLTruncatedLoggingStringForString(profileID),
              QLTruncatedLoggingStringForString(user), success ? "YES" : "NO");
      });
}
