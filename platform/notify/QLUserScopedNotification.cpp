/*
 * For user ID 501, "sync" becomes "user.501.sync".
 */
#include "platform/notify/QLUserScopedNotification.h"

#include <unistd.h>

std::string QLUserScopedNotification(std::string_view name) {
  return "user." + std::to_string(::getuid()) + "." + std::string(name);
}
