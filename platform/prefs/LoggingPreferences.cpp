/*
 * Loads the logging domain as one dictionary and pushes its three settings into the shared Logger.
 * Each setting falls back to its own default, so a deleted key returns to that default at the next
 * sync instead of keeping the old value.
 */
#include "platform/prefs/LoggingPreferences.h"

#include <optional>
#include <string>

#include "platform/log/Logger.h"
#include "platform/log/QLLog.h"
#include "platform/log/StructuredLog.h"
#include "platform/prefs/PreferencesLog.h"
#include "platform/prefs/SharedPreferenceStore.h"
#include "platform/strings/AsciiCase.h"

namespace {

std::optional<hvx::LogLevel> legacyLevelNamed(const std::string& name) {
  // Only these four levels can be chosen by name; another name gives nothing, even if LogLevel has
  // it.
  for (hvx::LogLevel level : {hvx::LogLevel::Debug, hvx::LogLevel::Info, hvx::LogLevel::Default,
                              hvx::LogLevel::Warning}) {
    if (hvx::asciiEqualIgnoringCase(name, hvx::logLevelName(level))) return level;
  }
  return std::nullopt;
}

}  // namespace

void QLSyncLoggingSettings() {
  std::shared_ptr<platform::PreferenceStore> store = platform::SharedPreferenceStore::get();
  hvx::ValueDictionary settings;
  // Without a store the dictionary stays empty and every setting below takes its default.
  if (store) settings = store->allValues(kLoggingPreferencesDomain, platform::PreferenceStore::Freshness::CheckDisk);
  const hvx::Value values(settings);

  hvx::Logger& logger = hvx::Logger::shared();
  hvx::LogLevel level = hvx::LogLevel::Default;
  if (std::optional<std::string> name = values.get<std::string>(kLegacyLogLevelKey)) {
    if (std::optional<hvx::LogLevel> named = legacyLevelNamed(*name)) {
      level = *named;
    } else {
      QLWarn(platform::kPreferencesLog, "Unknown legacy log level \"%@\"; using Default", *name);
    }
  }
  // The level and transport filter are set before the switch, so a log turned on below starts with
  // the new filters in place.
  logger.setLegacyMinimumLevel(level);
  logger.setLegacyTransportLoggingEnabled(values.get<bool>(kLegacyTransportLoggingKey).value_or(true));

  const bool enabled = values.get<bool>(kLegacyLoggingEnabledKey).value_or(false);
  std::string error;
  if (!logger.setLegacyLoggingEnabled(enabled, &error)) {
    QLWarn(platform::kPreferencesLog, "Cannot turn on the legacy log: %@", error);
  }
}

void DrovikSyncLoggingsPreferences() {
  hvx::logDebug(platform::kPreferencesLog, "Drovik logging follows the legacy logging settings");
}
