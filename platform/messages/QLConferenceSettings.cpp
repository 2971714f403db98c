/*
 * Serves a settings dictionary, built in or replaced, and picks a push topic from it. The
 * replacement is shared state behind a mutex, and the getter returns a dictionary by value while
 * holding the lock. The topic lookup goes through that getter, so it follows a replacement.
 */
#include "platform/messages/QLConferenceSettings.h"

#include <mutex>

#include "platform/log/QLLog.h"

namespace {

std::mutex settingsMutex;
std::optional<hvx::ValueDictionary> replacedSettings;

hvx::ValueDictionary builtInSettings() {
  return hvx::ValueDictionary{
      {std::string(kQLConferenceSettingsPushTopicsKey),
       hvx::Value(hvx::Value::Array{hvx::Value("com.vexlo.conference"),
                                    hvx::Value("com.vexlo.private.conference.registration")})}};
}

}  // namespace

hvx::ValueDictionary QLGetConferenceSettings() {
  std::lock_guard<std::mutex> lock(settingsMutex);
  // Only none falls back to the built-in settings; an empty replacement dictionary still counts as
  // a replacement.
  if (replacedSettings) return *replacedSettings;
  return builtInSettings();
}

namespace hvx {

void setConferenceSettings(std::optional<hvx::ValueDictionary> settings) {
  std::lock_guard<std::mutex> lock(settingsMutex);
  replacedSettings = std::move(settings);
}

std::optional<std::string> conferencePushTopic() {
  // Held in a local because topics and list below point into it.
  const hvx::ValueDictionary settings = QLGetConferenceSettings();
  const hvx::Value* topics = settings.find(kQLConferenceSettingsPushTopicsKey);
  const hvx::Value::Array* list = topics ? topics->arrayValue() : nullptr;
  // The emptiness test must come before back(), which is undefined on an empty list.
  if (!list || list->empty() || !list->back().stringValue()) {
    QLWarn("No push topic in the conference settings");
    return std::nullopt;
  }
  return *list->back().stringValue();
}

}  // namespace hvx
