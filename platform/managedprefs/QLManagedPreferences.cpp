/*
 * Keeps one flag per product behind a mutex and announces real changes. A setter call compares and
 * stores under the lock, then logs and posts the notification after releasing it.
 */
#include "platform/managedprefs/QLManagedPreferences.h"

#include <string>

#include "platform/instances/Instances.h"
#include "platform/log/QLLog.h"
#include "platform/notifications/NotificationCenter.h"

namespace {
constexpr hvx::LogHandle kLog = OSLogHandleForHVXCategory("ManagedPreferences");
}

std::shared_ptr<QLManagedPreferences> QLManagedPreferences::sharedInstance() {
  return hvx::Instances::sharedInstance<QLManagedPreferences>();
}

bool QLManagedPreferences::isRestricted(platform::ManagedRestriction restriction) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // The enumerators count from 0 in the order of the array, so the value serves as the index.
  return restricted_[static_cast<size_t>(restriction)];
}

bool QLManagedPreferences::setRestricted(platform::ManagedRestriction restriction, bool restricted) {
  {
    // The scope ends before the post, which may run observers inline; one calling isRestricted
    // would deadlock on a mutex still held.
    std::lock_guard<std::mutex> lock(mutex_);
    bool& slot = restricted_[static_cast<size_t>(restriction)];
    if (slot == restricted) return false;
    slot = restricted;
  }
  QLLog(kLog, "Managed restriction of %@ %@", std::string(platform::nameOf(restriction)),
        std::string(restricted ? "set" : "lifted"));
  platform::NotificationCenter::defaultCenter()._mainThreadPostNotificationNameObject(
      std::string(QLManagedPreferencesChangedNotification), platform::NotificationObject::of(shared_from_this()));
  return true;
}
