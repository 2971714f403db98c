/*
 * Keeps an optional replacement for a built-in settings dictionary behind a mutex and extracts
 * push topics from whichever is in force. The getter returns the dictionary by value under the
 * lock. The extraction then works on its own local, with the lock released.
 */
#include "platform/messages/QLHVXSettings.h"

#include <mutex>

namespace {

std::mutex hvxSettingsMutex;
std::optional<hvx::ValueDictionary> replacedHVXSettings;

}  // namespace

hvx::ValueDictionary QLGetHVXSettings() {
  std::lock_guard<std::mutex> lock(hvxSettingsMutex);
  if (replacedHVXSettings) return *replacedHVXSettings;
  return hvx::ValueDictionary{
      {"PushTopics", hvx::Value(hvx::Value::Array{hvx::Value("com.vexlo.private.halvix.registration")})}};
}

namespace hvx {

void setHVXSettings(std::optional<hvx::ValueDictionary> settings) {
  std::lock_guard<std::mutex> lock(hvxSettingsMutex);
  replacedHVXSettings = std::move(settings);
}

std::vector<std::string> hvxSettingsPushTopics() {
  std::vector<std::string> topics;
  // The getter locks hvxSettingsMutex, which is not recursive, so this function must not hold it
  // here.
  const hvx::ValueDictionary settings = QLGetHVXSettings();
  const hvx::Value* list = settings.find("PushTopics");
  if (!list || !list->arrayValue()) return topics;
  for (const hvx::Value& topic : *list->arrayValue()) {
    // Other kinds are skipped singly, so a mixed list still gives its strings, in order and with
    // any duplicates.
    if (topic.stringValue()) topics.push_back(*topic.stringValue());
  }
  return topics;
}

}  // namespace hvx
