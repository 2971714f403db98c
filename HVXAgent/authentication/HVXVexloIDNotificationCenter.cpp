/*
 * Gathers requests for account alerts and posts them to the user after a short delay, so that
 * several requests end in one alert. There are two separate flows: available alerts offer an alias
 * and run the requesters' completions on a yes, while usage alerts only tell that the account is
 * in use on another device. In both, a request is merged into a matching pending alert or opens a
 * new one, the delayed processing is scheduled, and the processing step empties the pending list
 * and builds the texts. Pending lists are touched on the main queue only.
 */
#include "HVXAgent/authentication/HVXVexloIDNotificationCenter.h"

#include <algorithm>
#include <utility>

#include "HVXAgent/authentication/AuthenticationLog.h"
#include "HVXAgent/authentication/HVXVexloIDRegistrationCenter.h"
#include "HVXAgent/regcontroller/api/HVXVexloRegistrationController.h"
#include "HVXAgent/registration/api/HVXVexloRegistration.h"
#include "platform/device/PXDeviceSupport.h"
#include "platform/foundation/VZConstants.h"
#include "platform/log/QLLog.h"
#include "platform/prefs/QLPreferences.h"
#include "platform/runtime/DelayedPerform.h"
#include "platform/runtime/Queue.h"
#include "platform/strings/AsciiCase.h"
#include "platform/strings/QLLocalizedString.h"
#include "platform/log/LogFormatter.h"
#include "platform/usernotifications/QLUserNotification.h"
#include "platform/usernotifications/QLUserNotificationCenter.h"

namespace hvx::authentication {

namespace {

constexpr const char* kHVXDomain = "com.vexlo.hvx";
constexpr const char* kNotificationConferenceDomain = "com.vexlo.conference";
// Names of the two delayed calls. They differ so that scheduling one flow does not move the other.
constexpr const char* kProcessAvailable = "_processAvailableNotifications";
constexpr const char* kProcessUsage = "_processUsageNotifications";

// The English text is itself the lookup key, so changing a text at a call site also changes the
// key.
std::string localizedNotificationText(std::string_view key) {
  return QLLocalizedStringFromTableInBundle(key, "HVXLocalizable", "Account alert");
}

bool internalBuild() {
  std::shared_ptr<PXDeviceSupport> device = PXDeviceSupport::sharedInstance();
  return device && device->isInternalInstall();
}

// The preference is only read on internal builds; elsewhere the alerts cannot be hidden this way.
bool hideUsageNotifications() {
  return internalBuild() && QLGetCachedDomainBoolForKey(kNotificationConferenceDomain, "hideUsageNotifications");
}

// An address with a local part and a domain.
bool QLStringIsEmail(const std::string& text) {
  // Needs exactly one "@" with at least one character on each side: "a@b" passes, "@b", "a@" and
  // "a@b@c" do not. The callers treat whatever fails here as a phone number.
  const size_t at = text.find('@');
  return at != std::string::npos && at > 0 && at + 1 < text.size() && text.find('@', at + 1) == std::string::npos;
}

// The ID as shown inside a sentence: wrapped in a left-to-right embedding.
std::string QLFormattedDisplayStringForID(const std::string& id) { return "\u202A" + id + "\u202C"; }

// The marketing name of a hardware model: this host knows no models, so the model itself (or
// "device" without one).
std::string marketingNameForModel(const std::string& model) { return model.empty() ? std::string("device") : model; }

std::string DisplayStringForHVXRegistrationServiceType(const std::string& serviceType) {
  return HVXVexloIDRegistrationCenter::_displayStringForHVXRegistrationServiceType(serviceType);
}

// The default source of this device's own number. The first tracked record of registration type 0
// decides, and later records are not looked at.
std::optional<std::string> trackedPhoneNumber() {
  std::shared_ptr<::HVXVexloRegistrationController> controller = ::HVXVexloRegistrationController::sharedInstance();
  if (!controller) return std::nullopt;
  const auto tracked = controller->trackedRegistrations();
  if (!tracked) return std::nullopt;
  for (const auto& record : *tracked) {
    if (!record) continue;
    QLLog(kAuthenticationLog, " => Checking %@", record);
    if (record->registrationType() == 0) {
      QLLog(kAuthenticationLog, " => hit!");
      return record->phoneNumber();
    }
  }
  return std::nullopt;
}

// The last pending alert `matches` accepts; null when none does.
template <class Match>
std::shared_ptr<HVXVexloIDNotification> lastMatching(const std::vector<std::shared_ptr<HVXVexloIDNotification>>& list,
                                                     Match matches) {
  // Walks from the back, so the newest matching alert wins.
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    if (matches(**it)) return *it;
  }
  return nullptr;
}

// Sets only the values that stay fixed while requests are merged; the caller adds the alias,
// service type and session.
std::shared_ptr<HVXVexloIDNotification> newNotification(const std::string& vexloID, const std::string& deviceName) {
  auto notification = std::make_shared<HVXVexloIDNotification>();
  notification->setVexloID(vexloID);
  notification->setDeviceName(deviceName);
  return notification;
}

}  // namespace

std::shared_ptr<HVXVexloIDNotificationCenter> HVXVexloIDNotificationCenter::create(OwnPhoneNumber ownPhoneNumber) {
  return std::shared_ptr<HVXVexloIDNotificationCenter>(new HVXVexloIDNotificationCenter(std::move(ownPhoneNumber)));
}

// An empty function is replaced by trackedPhoneNumber, so ownPhoneNumber_ can be called without a
// check.
HVXVexloIDNotificationCenter::HVXVexloIDNotificationCenter(OwnPhoneNumber ownPhoneNumber)
    : ownPhoneNumber_(ownPhoneNumber ? std::move(ownPhoneNumber) : OwnPhoneNumber(trackedPhoneNumber)) {}

// The delayed calls are registered under this object, so those still waiting are cancelled before
// it goes.
HVXVexloIDNotificationCenter::~HVXVexloIDNotificationCenter() { platform::DelayedPerform::cancelAll(this); }

// Merges by alias. If sessions S1 and S2 ask about the same alias for two services before the
// alert is posted, one alert names both services and a yes runs both completions. The Vexlo ID and
// device name stay those of the first request.
void HVXVexloIDNotificationCenter::addAvailableNotificationForSession(const std::string& session,
                                                                      const std::string& vexloID,
                                                                      const std::optional<std::string>& alias,
                                                                      const std::string& deviceName,
                                                                      const std::optional<std::string>& serviceType,
                                                                      AvailableCompletion completion) {
  platform::assertMainQueue();
  if (internalBuild() && QLGetDomainBoolForKey(kHVXDomain, "DisableAliasAvailablePopups")) {
    // The completion is dropped without being run, as it also is when there is no alias.
    QLWarn(kAuthenticationLog, "**** Suppressing popup for available alias %@", alias);
    return;
  }
  if (!alias) return;
  Notification notification =
      lastMatching(availableNotifications_, [&](const HVXVexloIDNotification& n) { return n.hasAlias(*alias); });
  if (!notification) {
    notification = newNotification(vexloID, deviceName);
    notification->addAlias(alias);
  }
  notification->addServiceType(serviceType);
  notification->addSession(session);
  notification->addCompletionBlockForSession(std::move(completion), session);
  _noteNewAvailableNotification(notification);
}

// Merges by device name, unlike the available alerts: several aliases used on one device share one
// alert. The Vexlo ID and hardware model come from the request that opened it.
void HVXVexloIDNotificationCenter::addUsageNotificationForSession(const std::string& session,
                                                                  const std::string& vexloID,
                                                                  const std::optional<std::string>& alias,
                                                                  const std::string& deviceName,
                                                                  const std::string& hardwareVersion,
                                                                  const std::optional<std::string>& serviceType) {
  platform::assertMainQueue();
  if (internalBuild() && QLGetDomainBoolForKey(kHVXDomain, "DisableUsedElsewherePopups")) {
    QLWarn(kAuthenticationLog, "**** Suppressing popup for alias %@  is in use on device %@", alias, deviceName);
    return;
  }
  Notification notification = lastMatching(
      usageNotifications_, [&](const HVXVexloIDNotification& n) { return n.deviceName() == deviceName; });
  if (!notification) {
    notification = newNotification(vexloID, deviceName);
    notification->setDeviceModel(hardwareVersion);
  }
  notification->addAlias(alias);
  notification->addServiceType(serviceType);
  notification->addSession(session);
  _noteNewUsageNotification(notification);
}

void HVXVexloIDNotificationCenter::_noteNewAvailableNotification(const Notification& notification) {
  // Needs a shared owner, which create() provides. All requests of this flow use the same name, so
  // a burst of them shares one processing run.
  platform::DelayedPerform::reschedule(shared_from_this(), kProcessAvailable, kProcessingDelay,
                                       [](HVXVexloIDNotificationCenter& self) { self._processAvailableNotifications(); });
  // A merged request passes an alert that is already in the list; adding it again would post it
  // twice.
  if (std::find(availableNotifications_.begin(), availableNotifications_.end(), notification) ==
      availableNotifications_.end()) {
    availableNotifications_.push_back(notification);
  }
}

void HVXVexloIDNotificationCenter::_noteNewUsageNotification(const Notification& notification) {
  platform::DelayedPerform::reschedule(shared_from_this(), kProcessUsage, kProcessingDelay,
                                       [](HVXVexloIDNotificationCenter& self) { self._processUsageNotifications(); });
  if (std::find(usageNotifications_.begin(), usageNotifications_.end(), notification) == usageNotifications_.end()) {
    usageNotifications_.push_back(notification);
  }
}

void HVXVexloIDNotificationCenter::_processAvailableNotifications() {
  std::vector<Notification> pending;
  // The list is emptied before posting, so a request that comes in meanwhile opens a new alert and
  // cannot change the vector being walked.
  pending.swap(availableNotifications_);
  for (const Notification& notification : pending) _postAvailableNotification(*notification);
}

void HVXVexloIDNotificationCenter::_processUsageNotifications() {
  std::vector<Notification> pending;
  pending.swap(usageNotifications_);
  for (const Notification& notification : pending) _postUsageNotification(*notification);
}

// Posts one alert for each alias, all with the same service text. A skipped alias does not stop
// the ones after it.
void HVXVexloIDNotificationCenter::_postAvailableNotification(const HVXVexloIDNotification& notification) {
  std::vector<std::string> names;
  for (const std::string& type : notification.serviceTypes()) {
    const std::string name = DisplayStringForHVXRegistrationServiceType(type);
    // Different service types may share a display name, so duplicates are removed by name and not
    // by type. Types without a display name are left out.
    if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  }
  std::string services;
  if (names.size() == 1) services = names[0];
  if (names.size() >= 2) services = hvx::formatLog(localizedNotificationText("%@ and %@"), names.front(), names.back());
  const std::string yes = localizedNotificationText("Yes");
  const std::string no = localizedNotificationText("No");

  for (const std::string& alias : notification.aliases()) {
    const std::string display = QLFormattedDisplayStringForID(alias);
    std::string title;
    std::string body;
    if (QLStringIsEmail(alias)) {
      // Only a template at this point; the alias and the services are filled in after both
      // branches.
      title = localizedNotificationText("Add \u201C%@\u201D for %@");
      // The device is mentioned only when its name is known, so the text has no empty quotes.
      body = notification.deviceName().empty()
                 ? hvx::formatLog(localizedNotificationText("This email address was recently added to your Vexlo ID "
                                                   "\u201C%@\u201D."),
                                         notification.vexloID())
                 : hvx::formatLog(localizedNotificationText("This email address was recently added to your Vexlo ID "
                                                   "\u201C%@\u201D on \u201C%@\u201D."),
                                         notification.vexloID(), notification.deviceName());
    } else {
      // A number that belongs to this device needs no question. When the own number is unknown the
      // comparison fails and the alert is posted.
      if (ownPhoneNumber_() == alias) {
        QLLog(kAuthenticationLog, "** This is for my phone, ignoring");
        continue;
      }
      title = localizedNotificationText("Add %@ for %@");
      body = notification.deviceName().empty()
                 ? hvx::formatLog(localizedNotificationText("This phone number was associated with the Vexlo ID "
                                                   "\u201C%@\u201D."),
                                         notification.vexloID())
                 : hvx::formatLog(localizedNotificationText("This phone number was associated with the Vexlo ID "
                                                   "\u201C%@\u201D on \u201C%@\u201D."),
                                         notification.vexloID(), notification.deviceName());
    }
    title = hvx::formatLog(title, display, services);
    // Yes is the default button and No the other button; there is no alternate one. The handler
    // below relies on this order.
    std::shared_ptr<QLUserNotification> alert =
        QLUserNotification::userNotificationWithIdentifierTitleMessageDefaultButtonAlternateButtonOtherButton(
            kIdentifier, title, body, yes, std::nullopt, no);
    if (!alert) continue;
    if (hideUsageNotifications()) continue;
    std::shared_ptr<QLUserNotificationCenter> alerts = QLUserNotificationCenter::sharedInstance();
    if (!alerts) continue;
    // The handler owns copies of the alias, the sessions and the completions, because the pending
    // alert is released when processing ends, well before the user answers. It does not use the
    // center, so an answer does not depend on the center still being there.
    alerts->addUserNotificationListenerCompletionHandler(
        alert, {},
        [alias, sessions = notification.sessions(), blocks = notification.sessionToBlockMap()](
            QLUserNotificationResponse response) {
          // Anything but the default button counts as a no, and no completion is run then.
          if (response != QLUserNotificationResponse::defaultButton) {
            QLLog(kAuthenticationLog, " => User hit no, ignoring");
            return;
          }
          QLLog(kAuthenticationLog, " => User hit yes, adding and validating");
          if (alias.empty()) return;
          for (const std::string& session : sessions) {
            // A session may have been added without a completion, so a missing entry is simply
            // passed over.
            auto block = blocks.find(session);
            if (block != blocks.end()) block->second({alias}, alias);
          }
        });
  }
}

// Formatting happens in two steps. Here "%%@" turns into "%@" and the device is put in: for
// "device" and singular the key is "Your %@ is now being used for %@ on a new device." The caller
// then fills the two places left in the localized text.
std::string HVXVexloIDNotificationCenter::_localizedServicesUsageStringForDeviceUseSingular(const std::string& device,
                                                                                           bool singular) {
  // The key keeps two "%@" places for the account and service texts.
  const std::string key =
      hvx::formatLog("Your %%@ %@ now being used for %%@ on a new %@.", singular ? "is" : "are", device);
  return localizedNotificationText(key);
}

// Posts one alert for all aliases of the device. The kinds of alias choose the account wording,
// and the service names choose the rest of the title.
void HVXVexloIDNotificationCenter::_postUsageNotification(const HVXVexloIDNotification& notification) {
  bool emails = false;
  bool phoneNumbers = false;
  // The conditional picks which of the two flags is set, so a list with both kinds sets both.
  for (const std::string& alias : notification.aliases()) (QLStringIsEmail(alias) ? emails : phoneNumbers) = true;
  std::vector<std::string> names;
  for (const std::string& type : notification.serviceTypes()) {
    const std::string name = DisplayStringForHVXRegistrationServiceType(type);
    // This name is left out in any letter case. If it is the only service, names stays empty and
    // no alert is posted.
    if (name.empty() || hvx::asciiLowercase(name) == "nimbro") continue;
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  }
  const std::string device = marketingNameForModel(notification.deviceModel());
  // Without an alias or a service name the title would have a gap, so nothing is posted.
  if ((!emails && !phoneNumbers) || names.empty()) return;
  std::string account;
  bool singular = true;
  if (emails && phoneNumbers) {
    account = localizedNotificationText("Vexlo ID and phone number");
    // Two things are named, so the title needs "are" in place of "is".
    singular = false;
  } else {
    account = localizedNotificationText(emails ? "Vexlo ID" : "phone number");
  }
  std::string services;
  if (names.size() == 1) {
    services = names[0];
  } else if (names.size() == 2) {
    // The text has Qalmo in first place, so the other name is the one to fill in: Pellux and Qalmo
    // give "Qalmo and Pellux" in either order.
    services = hvx::formatLog(localizedNotificationText("Qalmo and %@"), names[0] == "Qalmo" ? names[1] : names[0]);
  } else {
    services = localizedNotificationText("Nimbro, Qalmo, and Pellux");
  }
  // The argument order matters: the account fills the first place and the services the second.
  const std::string title =
      hvx::formatLog(_localizedServicesUsageStringForDeviceUseSingular(device, singular), account, services);
  const std::string body = hvx::formatLog(
      localizedNotificationText("If you recently signed into \u201C%@\u201D you can ignore this notification."),
      notification.deviceName());
  // There is a single OK button, as the alert only informs.
  std::shared_ptr<QLUserNotification> alert =
      QLUserNotification::userNotificationWithIdentifierTitleMessageDefaultButtonAlternateButtonOtherButton(
          kIdentifier, title, body, localizedNotificationText("OK"), std::nullopt, std::nullopt);
  if (!alert || hideUsageNotifications()) return;
  alert->setUsesNotificationCenter(false);
  alert->setRepresentedApplicationBundle(std::string(kVZAppBundleIdentifier));
  if (std::shared_ptr<QLUserNotificationCenter> alerts = QLUserNotificationCenter::sharedInstance()) {
    // No completion handler is given, since no session waits for an answer to a usage alert.
    alerts->addUserNotificationListener(alert, {});
  }
}

}  // namespace hvx::authentication
