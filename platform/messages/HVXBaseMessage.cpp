/*
 * Supplies the defaults that message classes inherit: copying, the required-key check, an empty
 * response handler and a log line.
 */
#include "platform/messages/HVXBaseMessage.h"

#include <cstdio>

// The type is named here, so a subclass without its own override would be copied as a plain base
// message.
std::shared_ptr<HVXBaseMessage> HVXBaseMessage::copy() const { return std::make_shared<HVXBaseMessage>(*this); }

bool HVXBaseMessage::hasRequiredKeys(std::vector<std::string>* missing) const {
  const std::vector<std::string> required = requiredKeys();
  if (required.empty()) return true;
  const std::optional<hvx::ValueDictionary> body = messageBody();
  std::vector<std::string> absent;
  for (const std::string& key : required) {
    // Without a body, every required key counts as absent.
    if (!body || !body->contains(key)) absent.push_back(key);
  }
  if (absent.empty()) return true;
  // Written only on failure; on success the caller's vector keeps its old contents.
  if (missing) *missing = std::move(absent);
  return false;
}

void HVXBaseMessage::handleResponseDictionary(const hvx::ValueDictionary&) {}

std::string HVXBaseMessage::description() const {
  std::string text = "<";
  text += className();
  const std::optional<std::string> key = bagKey();
  text += " bag key: ";
  text += key ? *key : "(null)";
  text += " topic: ";
  text += topic_ ? *topic_ : "(null)";
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%g", timeout_);
  text += " timeout: ";
  text += seconds;
  text += '>';
  return text;
}
