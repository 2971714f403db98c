#pragma once

#include <memory>

class QLUserNotification;

// Told when an alert it was given with has been answered.
class QLUserNotificationListener {
 public:
  virtual ~QLUserNotificationListener() = default;

  // The alert, its response set. Main queue.
  virtual void userNotificationDidFinish(const std::shared_ptr<QLUserNotification>& notification) = 0;
};
