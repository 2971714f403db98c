/*
 * Turns an authentication result code into a user alert and, if the user accepts it, opens the
 * settings page that fixes the account. The response handler asks
 * accountAuthenticationAlertForResultCode for the alert, stops if there is none, and otherwise
 * hands it to the posting method with a completion. That completion runs with the user's response,
 * checks the link and passes it to the URL-opening service.
 */
#include "HVXAgent/authentication/AccountAuthenticationAlerts.h"

#include <memory>
#include <utility>

#include "HVXAgent/authentication/AuthenticationLog.h"
#include "HVXAgent/authentication/HVXVexloIDRegistrationCenter.h"
#include "HVXAgent/registration/api/HVXVexloRegistration.h"
#include "platform/foundation/HVXRegistrationServiceType.h"
#include "platform/log/QLLog.h"
#include "platform/log/TruncatedLoggingString.h"
#include "platform/strings/QLLocalizedString.h"
#include "platform/strings/URLEscaping.h"
#include "platform/urlopening/QLURLOpeningService.h"
#include "platform/usernotifications/QLUserNotification.h"
#include "platform/usernotifications/QLUserNotificationCenter.h"
#include "platform/weaklink/QLWeakLink.h"

namespace hvx::authentication {

std::optional<AccountAuthenticationAlert> accountAuthenticationAlertForResultCode(int64_t resultCode,
                                                                                 const HVXVexloRegistration& registration) {
  // The two codes are filtered here, so the plain else further down can only mean 5047. A new code
  // needs a change in both places.
  if (resultCode != 5029 && resultCode != 5047) return std::nullopt;
  // A record without a service type is tested as an empty string. The result picks both the
  // settings page and the title, so the two stay in step.
  const bool pellux = HVXIsPelluxRegistrationServiceType(registration.serviceType().value_or(std::string()));
  const std::string page = pellux ? "PELLUX" : "MESSAGES";
  AccountAuthenticationAlert alert;
  alert.title = pellux ? QLLocalizedStringFromTableInBundle("Pellux Activation", "HVXLocalizable",
                                                            "Pellux Vexlo ID alert title: Pellux Activation")
                       : QLLocalizedStringFromTableInBundle("Qalmo Activation", "HVXLocalizable",
                                                            "Qalmo Vexlo ID alert title: Qalmo Activation");
  alert.message = QLLocalizedStringFromTableInBundle(
      "The password for this Vexlo ID needs to be updated.", "HVXLocalizable",
      "Pellux/Qalmo Vexlo ID alert body: The password for this Vexlo ID needs to be updated.");
  if (resultCode == 5029) {
    alert.logLine = " => Authenticated, not authorized";
    alert.identifier = "account-not-authorized";
    // For a record that is not Pellux this gives settings:root=MESSAGES&path=REAUTHORIZE&authID=
    // followed by the escaped profile ID. Escaping keeps characters such as & in the ID from
    // starting a new query item.
    alert.settingsLink = std::string(kSettingsURLScheme) + "root=" + page + "&path=REAUTHORIZE&authID=" +
                         QLCopyURLEscapedString(registration.profileID().value_or(std::string()));
  } else {
    alert.logLine = " => Forced password change";
    alert.identifier = "new-password-needed";
    // This page takes the login under vexloID, where the 5029 page takes the profile ID under
    // authID.
    alert.settingsLink = std::string(kSettingsURLScheme) + "root=" + page + "&path=CHANGE_PASSWORD&vexloID=" +
                         QLCopyURLEscapedString(registration.email().value_or(std::string()));
  }
  return alert;
}

void HVXVexloIDRegistrationCenter::_handleServerResponseRegistration(int64_t resultCode,
                                                                     const Registration& registration) {
  QLLog(kAuthenticationLog, "Handling server response: %d for %@", resultCode, registration);
  // Must come before the lines below, which dereference the record. The entry above is still
  // written for a null record.
  if (!registration) return;
  QLLog(kAuthenticationLog, "   Login: %@   Profile ID: %@",
        QLTruncatedLoggingStringForString(registration->email().value_or(std::string())),
        QLTruncatedLoggingStringForString(registration->profileID().value_or(std::string())));
  std::optional<AccountAuthenticationAlert> alert = accountAuthenticationAlertForResultCode(resultCode, *registration);
  if (!alert) return;
  QLLog(kAuthenticationLog, "%@", alert->logLine);
  // The completion captures its own copy of the link, since the alert is a local that is gone once
  // this method returns, while the response may arrive later.
  _postUserNotificationWithTitleMessageIdentifierCompletionHandler(
      alert->title, alert->message, alert->identifier, [link = alert->settingsLink](int64_t response) {
        if (response != 0) return;  // Cancel, or dismissed otherwise
        // The link is built from text in the record, so it is checked before use. The warning
        // leaves the link out because it carries the login or the profile ID.
        if (!hvx::isWellFormedURL(link)) {
          QLWarn(kAuthenticationLog, "Settings link is not a valid URL, not opening it");
          return;
        }
        // The service is looked up at run time by class and library name. A failed lookup and an
        // object of another type both end as a null pointer, so the single test below covers both.
        auto opener = std::dynamic_pointer_cast<QLURLOpeningService>(
            QLWeakLinkClass(QLURLOpeningService::kClassName, QLURLOpeningService::kLibraryName));
        if (!opener) {
          QLLog(kAuthenticationLog, "No URL-opening service, not opening the settings link");
          return;
        }
        opener->openSensitiveURLWithOptions(link, hvx::ValueDictionary());
      });
}

void HVXVexloIDRegistrationCenter::_postUserNotificationWithTitleMessageIdentifierCompletionHandler(
    const std::string& title, const std::string& message, const std::string& identifier,
    hvx::UniqueFunction<void(int64_t response)> completion) {
  // OK is the default button and Cancel the alternate; there is no third. Their texts come from
  // different tables, so a change to HVXLocalizable does not reach Cancel.
  std::shared_ptr<QLUserNotification> notification =
      QLUserNotification::userNotificationWithIdentifierTitleMessageDefaultButtonAlternateButtonOtherButton(
          identifier, title, message, QLLocalizedStringFromTableInBundle("OK", "HVXLocalizable", "OK Button Title"),
          QLLocalizedStringFromTableInBundle("Cancel", "PelluxLocalizable", "Cancel Button Title"), std::nullopt);
  std::shared_ptr<QLUserNotificationCenter> center = QLUserNotificationCenter::sharedInstance();
  if (!center) {
    // Without a notification center nobody can answer, so the completion hears a cancellation at
    // once and the caller isn't left waiting.
    if (completion) completion(static_cast<int64_t>(QLUserNotificationResponse::cancelled));
    return;
  }
  // The completion can be moved but not copied, so it is moved into the handler. The handler is
  // mutable so that it can call the completion it owns.
  center->addUserNotificationListenerCompletionHandler(
      notification, {}, [completion = std::move(completion)](QLUserNotificationResponse response) mutable {
        if (completion) completion(static_cast<int64_t>(response));
      });
}

}  // namespace hvx::authentication
