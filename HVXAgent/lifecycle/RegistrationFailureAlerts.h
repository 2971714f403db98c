#pragma once

#include "platform/value/Value.h"

namespace hvx::lifecycle {

// The alerts a failed registration shows the user, through the shared QLUserNotificationCenter.
// Main queue.

// "Disabled": too many identification SMS; nothing waits for the answer.
void postTooManySMSAlert();

// "ServerAlerts": the server's alert of a refused registration (its title, message and button,
// the action's button as the default one), shown when it has a title, a message or a button.
// The default answer opens the action's URL through the URL-opening service, and only an https
// URL: any other is logged and ignored.
void postServerAlert(const hvx::Value& info);

}  // namespace hvx::lifecycle
