#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/usernotifications/QLUserNotificationResponse.h"

// An alert for the user: an identifier (which kind of alert), a title, a message, up to three
// buttons, and the response once it was answered. Shown through QLUserNotificationCenter.
// Any thread.
class QLUserNotification {
 public:
  // A new alert. Absent buttons are not shown; an alert without any button still gets answered.
  static std::shared_ptr<QLUserNotification> userNotificationWithIdentifierTitleMessageDefaultButtonAlternateButtonOtherButton(
      std::string identifier, std::string title, std::string message, std::optional<std::string> defaultButton,
      std::optional<std::string> alternateButton, std::optional<std::string> otherButton);

  const std::string& identifier() const { return identifier_; }
  const std::string& title() const { return title_; }
  const std::string& message() const { return message_; }
  const std::optional<std::string>& defaultButton() const { return defaultButton_; }
  const std::optional<std::string>& alternateButton() const { return alternateButton_; }
  const std::optional<std::string>& otherButton() const { return otherButton_; }

  // Whether it goes through the notification centre's banner list (true) or as a plain alert.
  bool usesNotificationCenter() const;
  void setUsesNotificationCenter(bool uses);
  // The application the alert speaks for; none for the daemon itself.
  std::optional<std::string> representedApplicationBundle() const;
  void setRepresentedApplicationBundle(std::optional<std::string> bundleIdentifier);

  // The answer; none until the centre has answered.
  std::optional<QLUserNotificationResponse> response() const;
  void setResponse(QLUserNotificationResponse response);

 private:
  QLUserNotification(std::string identifier, std::string title, std::string message,
                     std::optional<std::string> defaultButton, std::optional<std::string> alternateButton,
                     std::optional<std::string> otherButton);

  const std::string identifier_;
  const std::string title_;
  const std::string message_;
  const std::optional<std::string> defaultButton_;
  const std::optional<std::string> alternateButton_;
  const std::optional<std::string> otherButton_;

  mutable std::mutex mutex_;  // guards the fields below
  bool usesNotificationCenter_ = true;
  std::optional<std::string> representedApplicationBundle_;
  std::optional<QLUserNotificationResponse> response_;
};
