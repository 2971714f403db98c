/*
 * Holds the state of one alert. The texts and buttons are const after construction and are read
 * without a lock, while the settings and the response can change later and share one mutex. Their
 * getters return copies, so a caller never holds a reference to a field another thread may be
 * writing.
 */
#include "platform/usernotifications/QLUserNotification.h"

std::shared_ptr<QLUserNotification>
QLUserNotification::userNotificationWithIdentifierTitleMessageDefaultButtonAlternateButtonOtherButton(
    std::string identifier, std::string title, std::string message, std::optional<std::string> defaultButton,
    std::optional<std::string> alternateButton, std::optional<std::string> otherButton) {
  // The constructor is private, which std::make_shared cannot reach, so the object is created with
  // new and handed straight to the shared_ptr.
  return std::shared_ptr<QLUserNotification>(
      new QLUserNotification(std::move(identifier), std::move(title), std::move(message), std::move(defaultButton),
                             std::move(alternateButton), std::move(otherButton)));
}

QLUserNotification::QLUserNotification(std::string identifier, std::string title, std::string message,
                                       std::optional<std::string> defaultButton,
                                       std::optional<std::string> alternateButton,
                                       std::optional<std::string> otherButton)
    : identifier_(std::move(identifier)),
      title_(std::move(title)),
      message_(std::move(message)),
      defaultButton_(std::move(defaultButton)),
      alternateButton_(std::move(alternateButton)),
      otherButton_(std::move(otherButton)) {}

bool QLUserNotification::usesNotificationCenter() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return usesNotificationCenter_;
}

void QLUserNotification::setUsesNotificationCenter(bool uses) {
  std::lock_guard<std::mutex> lock(mutex_);
  usesNotificationCenter_ = uses;
}

std::optional<std::string> QLUserNotification::representedApplicationBundle() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return representedApplicationBundle_;
}

// Passing nullopt clears the bundle again.
void QLUserNotification::setRepresentedApplicationBundle(std::optional<std::string> bundleIdentifier) {
  std::lock_guard<std::mutex> lock(mutex_);
  representedApplicationBundle_ = std::move(bundleIdentifier);
}

// Empty until setResponse has run, so a caller polling from another thread must handle the missing
// value.
std::optional<QLUserNotificationResponse> QLUserNotification::response() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return response_;
}

// A second call replaces the earlier answer; there is no way back to unanswered.
void QLUserNotification::setResponse(QLUserNotificationResponse response) {
  std::lock_guard<std::mutex> lock(mutex_);
  response_ = response;
}
