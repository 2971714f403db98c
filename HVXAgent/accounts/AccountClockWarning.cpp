/*
 * Warns the user at most once an hour that the device's clock is wrong, and opens the matching
 * settings page if asked. The only state is the wall-clock date of the last warning, which the
 * check reads and updates before the notification is built. The user's answer arrives later
 * through the listener's callback, and only the alternate button leads on to the URL-opening
 * service.
 */
#include "HVXAgent/accounts/AccountClockWarning.h"

#include <cmath>
#include <memory>
#include <optional>

#include "platform/log/Logging.h"
#include "platform/runtime/Clock.h"
#include "platform/runtime/Queue.h"
#include "platform/strings/QLLocalizedString.h"
#include "platform/urlopening/QLURLOpeningService.h"
#include "platform/usernotifications/QLUserNotification.h"
#include "platform/usernotifications/QLUserNotificationCenter.h"
#include "platform/weaklink/QLWeakLink.h"

namespace hvx::accounts {

namespace {

constexpr const char* kTable = "HalvixLocalizable";

// The date of the last warning; none before the first. Main queue only.
std::optional<double>& lastWarningDate() {
  static std::optional<double> date;
  return date;
}

std::string localized(const char* text) { return QLLocalizedStringFromTableInBundle(text, kTable, ""); }

void openDateAndTimeSettings() {
  // The service class is looked up by name at run time, so a missing library or an object of
  // another type gives null here and the request is dropped with a log line.
  auto opener = std::dynamic_pointer_cast<QLURLOpeningService>(
      QLWeakLinkClass(QLURLOpeningService::kClassName, QLURLOpeningService::kLibraryName));
  if (!opener) {
    QLLog("No URL-opening service, not opening the date and time settings");
    return;
  }
  opener->openSensitiveURLWithOptions(kDateAndTimeSettingsLink, hvx::ValueDictionary());
}

}  // namespace

void showClockWarningIfDue() {
  platform::assertMainQueue();
  const double now = platform::Clock::now();
  std::optional<double>& last = lastWarningDate();
  // The absolute difference matters because the clock itself is in doubt: after a step back, a
  // signed difference would be negative and silence warnings until the clock caught up. With a
  // last warning at 10000, a call at 13600 stays silent (exactly 3600), while calls at 13601 or
  // 6000 warn.
  if (last && std::fabs(now - *last) <= kClockWarningInterval) return;
  last = now;
  auto notification = QLUserNotification::userNotificationWithIdentifierTitleMessageDefaultButtonAlternateButtonOtherButton(
      "ServerAlerts", localized("Qalmo Failed"), localized("Your Date & Time settings need to be updated."),
      localized("OK"), localized("Settings"), std::nullopt);
  auto center = QLUserNotificationCenter::sharedInstance();
  if (!center) return;
  center->addUserNotificationListenerCompletionHandler(notification, {}, [](QLUserNotificationResponse response) {
    if (response == QLUserNotificationResponse::alternateButton) openDateAndTimeSettings();
  });
}

void resetClockWarningForTesting() { lastWarningDate().reset(); }

}  // namespace hvx::accounts
