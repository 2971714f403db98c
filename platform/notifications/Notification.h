#pragma once

#include <string>

#include "platform/notifications/NotificationObject.h"
#include "platform/value/ValueDictionary.h"

namespace platform {

// One posted notification: its name, an optional object and the poster's user information.
struct Notification {
  std::string name;
  NotificationObject object;
  hvx::ValueDictionary userInfo;
};

}  // namespace platform
