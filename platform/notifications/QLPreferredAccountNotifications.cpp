/*
 * A process-wide flag gates the notification: a change reported before registration is dropped,
 * not kept for delivery once someone registers.
 */
#include "platform/notifications/QLPreferredAccountNotifications.h"

#include <atomic>
#include <string>

#include "platform/foundation/HVXNotificationNames.h"
#include "platform/notifications/NotificationCenter.h"

namespace {

std::atomic<bool>& registered() {
  static std::atomic<bool> flag{false};
  return flag;
}

}  // namespace

void QLRegisterForPreferredAccountChangeNotificationsInternal() { registered().store(true); }

namespace platform {

bool isRegisteredForPreferredAccountChangeNotifications() { return registered().load(); }

void preferredAccountDidChange() {
  if (!registered().load()) return;
  // Observers added without a queue run inside this call, so a caller must not hold a lock that
  // one of them needs.
  NotificationCenter::defaultCenter().postNotificationName(
      std::string(QLPreferredAccountForServiceChangedNotificationInternal));
}

void resetPreferredAccountChangeNotificationsForTesting() { registered().store(false); }

}  // namespace platform
