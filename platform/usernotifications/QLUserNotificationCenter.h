#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "platform/base/UniqueFunction.h"
#include "platform/usernotifications/QLUserNotification.h"
#include "platform/usernotifications/QLUserNotificationListener.h"
#include "platform/usernotifications/QLUserNotificationResponse.h"

// Shows alerts to the user. This host has no one to show them to: each alert is written to the
// log (category "UserNotifications"; identifier, title and buttons in full, the message in
// truncated form since it may name the user's handles) and answered at once, on the main
// queue, with the centre's answer (QLUserNotificationResponse::cancelled unless it was made
// with another), so that whoever waits for it goes on as if the user had dismissed it.
class QLUserNotificationCenter {
 public:
  using CompletionHandler = hvx::UniqueFunction<void(QLUserNotificationResponse)>;

  // The process's centre, made on first use (hvx::Instances; tests may install their own). Any thread.
  static std::shared_ptr<QLUserNotificationCenter> sharedInstance();

  // A centre answering every alert with `answer` (the daemon's: cancelled; a test chooses another).
  explicit QLUserNotificationCenter(QLUserNotificationResponse answer = QLUserNotificationResponse::cancelled)
      : answer_(answer) {}

  // Logs the alert; then, on the main queue, sets its response and tells `listener` (held
  // weakly; may be empty) through userNotificationDidFinish. A null alert is ignored. Any thread.
  void addUserNotificationListener(const std::shared_ptr<QLUserNotification>& notification,
                                   std::weak_ptr<QLUserNotificationListener> listener);

  // As above, and calls `completion` (may be empty) once with the response, on the main queue,
  // after the listener. A null alert still gets its completion called with cancelled. Any thread.
  void addUserNotificationListenerCompletionHandler(const std::shared_ptr<QLUserNotification>& notification,
                                                    std::weak_ptr<QLUserNotificationListener> listener,
                                                    CompletionHandler completion);

  // The alerts added so far.
  std::vector<std::shared_ptr<QLUserNotification>> addedNotifications() const;

 private:
  const QLUserNotificationResponse answer_;
  mutable std::mutex mutex_;  // guards added_
  std::vector<std::shared_ptr<QLUserNotification>> added_;
};
