#include "platform/usernotifications/QLUserNotificationCenter.h"

#include <string>

#include "platform/instances/Instances.h"
#include "platform/log/QLLog.h"
#include "platform/log/TruncatedLoggingString.h"
#include "platform/runtime/Queue.h"

namespace {

constexpr hvx::LogHandle kLog = OSLogHandleForHVXCategory("UserNotifications");

std::string buttonList(const QLUserNotification& notification) {
  std::string list;
  // Iterates over pointers to avoid copying the optionals. With "OK" as default, no alternate and
  // "Help" as other, the result is "OK", "Help", each in quotes.
  for (const std::optional<std::string>* button :
       {&notification.defaultButton(), &notification.alternateButton(), &notification.otherButton()}) {
    if (!*button) continue;
    if (!list.empty()) list += ", ";
    list += "\"" + **button + "\"";
  }
  return list.empty() ? "none" : list;
}

}  // namespace

std::shared_ptr<QLUserNotificationCenter> QLUserNotificationCenter::sharedInstance() {
  return hvx::Instances::sharedInstance<QLUserNotificationCenter>();
}

void QLUserNotificationCenter::addUserNotificationListener(const std::shared_ptr<QLUserNotification>& notification,
                                                           std::weak_ptr<QLUserNotificationListener> listener) {
  // With no alert and no completion there is nobody to answer, so nothing is queued.
  if (!notification) return;
  addUserNotificationListenerCompletionHandler(notification, std::move(listener), nullptr);
}

void QLUserNotificationCenter::addUserNotificationListenerCompletionHandler(
    const std::shared_ptr<QLUserNotification>& notification, std::weak_ptr<QLUserNotificationListener> listener,
    CompletionHandler completion) {
  const QLUserNotificationResponse answer = notification ? answer_ : QLUserNotificationResponse::cancelled;
  if (notification) {
    std::lock_guard<std::mutex> lock(mutex_);
    added_.push_back(notification);
  }
  if (notification) {
    QLLog(kLog, "User notification %@ (not shown on this host): \"%@\" message %@ buttons: %@",
          notification->identifier(), notification->title(), QLTruncatedLoggingStringForString(notification->message()),
          buttonList(*notification));
  }
  platform::Queue::main().async(
      [notification, listener = std::move(listener), completion = std::move(completion), answer]() mutable {
        if (notification) {
          notification->setResponse(answer);
          if (std::shared_ptr<QLUserNotificationListener> strong = listener.lock()) {
            strong->userNotificationDidFinish(notification);
          }
        }
        if (completion) completion(answer);
      });
}

// Returns a copy of the list that shares the alerts themselves; one whose delivery is still queued
// may have no response yet.
std::vector<std::shared_ptr<QLUserNotification>> QLUserNotificationCenter::addedNotifications() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return added_;
}
