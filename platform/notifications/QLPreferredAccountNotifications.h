#pragma once

// The system's preferred messaging account. The operating system's account service has no
// stand-in of its own here: a change is reported through preferredAccountDidChange (a control
// command or a test), and the foundation library turns it into the process-wide notification
// QLPreferredAccountForServiceChangedNotificationInternal once a caller has asked for it.

// Asks for the notification on every later change of the preferred account; asking again
// changes nothing. Any thread.
void QLRegisterForPreferredAccountChangeNotificationsInternal();

namespace platform {

// Whether QLRegisterForPreferredAccountChangeNotificationsInternal has been called. Any thread.
bool isRegisteredForPreferredAccountChangeNotifications();

// The preferred account changed: posts QLPreferredAccountForServiceChangedNotificationInternal
// (no object) on the default centre when someone asked for it, else nothing. Any thread.
void preferredAccountDidChange();

// Tests: forget the registration.
void resetPreferredAccountChangeNotificationsForTesting();

}  // namespace platform
