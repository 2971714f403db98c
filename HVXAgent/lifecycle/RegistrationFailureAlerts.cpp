/*
 * Posts two alerts about failed registrations through the user notification center: a fixed one,
 * and one assembled from the dictionary in the server's answer. The second can carry a link, which
 * is opened only after the user picks the default button and the URL passes the scheme check.
 * Callers get no result back, and an alert is dropped when there is no notification center.
 */
#include "HVXAgent/lifecycle/RegistrationFailureAlerts.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "HVXAgent/lifecycle/LifecycleLog.h"
#include "platform/foundation/HVXRegistrationFailedKeys.h"
#include "platform/strings/AsciiCase.h"
#include "platform/strings/URLEscaping.h"
#include "platform/urlopening/QLURLOpeningService.h"
#include "platform/usernotifications/QLUserNotification.h"
#include "platform/usernotifications/QLUserNotificationCenter.h"
#include "platform/weaklink/QLWeakLink.h"

namespace hvx::lifecycle {

namespace {

// A null dictionary, a missing key and a value that is not a string all give nullopt, so callers
// need no checks of their own.
std::optional<std::string> stringAt(const hvx::Value* dictionary, std::string_view key) {
  const hvx::Value* value = dictionary ? dictionary->find(key) : nullptr;
  const std::string* text = value ? value->stringValue() : nullptr;
  return text ? std::optional<std::string>(*text) : std::nullopt;
}

// Only a secure web page is opened: the URL comes from the server's answer.
bool isSecureWebURL(const std::string& url) {
  constexpr std::string_view kScheme = "https://";
  return url.size() > kScheme.size() && hvx::asciiEqualIgnoringCase(std::string_view(url).substr(0, kScheme.size()), kScheme) &&
         hvx::isWellFormedURL(url);
}

void openActionURL(const std::optional<std::string>& url) {
  if (!url || !isSecureWebURL(*url)) {
    QLWarn(kWarningLog, "Server alert action URL is not an https URL, ignoring: %@", url.value_or("(null)"));
    return;
  }
  // The service is looked up by name at run time, so it may be absent. The cast then yields null,
  // as it does for an object of another type.
  auto opener = std::dynamic_pointer_cast<QLURLOpeningService>(
      QLWeakLinkClass(QLURLOpeningService::kClassName, QLURLOpeningService::kLibraryName));
  if (!opener) {
    QLLog(kRegistrationLog, "No URL-opening service, not opening the server alert's URL");
    return;
  }
  opener->openSensitiveURLWithOptions(*url, hvx::ValueDictionary());
}

}  // namespace

void postTooManySMSAlert() {
  auto notification = QLUserNotification::userNotificationWithIdentifierTitleMessageDefaultButtonAlternateButtonOtherButton(
      "Disabled", "Pellux", "Too many SMS attempts, you can re-enable this in Preferences", std::string("OK"),
      std::nullopt, std::nullopt);
  if (auto center = QLUserNotificationCenter::sharedInstance()) center->addUserNotificationListener(notification, {});
}

void postServerAlert(const hvx::Value& info) {
  const std::optional<std::string> title = stringAt(&info, kHVXRegistrationFailedAlertTitleKey);
  const std::optional<std::string> message = stringAt(&info, kHVXRegistrationFailedAlertMessageKey);
  const std::optional<std::string> button = stringAt(&info, kHVXRegistrationFailedAlertButtonKey);
  const hvx::Value* found = info.find(kHVXRegistrationFailedActionInfoKey);
  // The action is kept only if it is a dictionary. It is copied because the completion handler can
  // run after the caller's info is gone.
  const std::optional<hvx::Value> action =
      found && found->dictionaryValue() ? std::optional<hvx::Value>(*found) : std::nullopt;
  const std::optional<std::string> actionButton =
      action ? stringAt(&*action, kHVXRegistrationFailedActionButtonKey) : std::nullopt;
  // One of the three texts is enough to show the alert, with a missing title or message shown as
  // empty. An action alone shows nothing.
  if (!title && !message && !button) return;
  auto notification = QLUserNotification::userNotificationWithIdentifierTitleMessageDefaultButtonAlternateButtonOtherButton(
      "ServerAlerts", title.value_or(""), message.value_or(""), actionButton, std::nullopt, button);
  auto center = QLUserNotificationCenter::sharedInstance();
  if (!center) return;
  // The action's button is the default one and the plain button the other. With "Details" and
  // "Close", only "Details" leads to the URL; any other response is just logged.
  center->addUserNotificationListenerCompletionHandler(
      notification, {}, [action](QLUserNotificationResponse response) {
        if (response != QLUserNotificationResponse::defaultButton) {
          QLLog(kRegistrationLog, " => User hit no, ignoring");
          return;
        }
        QLLog(kRegistrationLog, " => User hit url button, opening...");
        openActionURL(action ? stringAt(&*action, kHVXRegistrationFailedActionURLKey) : std::nullopt);
      });
}

}  // namespace hvx::lifecycle
