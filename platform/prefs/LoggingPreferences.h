#pragma once

// The logging settings every program of the system reads from one preference domain, so that
// one change (with hvxctl, then the daemon's second user signal) reaches them all.
inline constexpr const char* kLoggingPreferencesDomain = "com.vexlo.hvx.logging";
// bool, NO when absent: the legacy file log (Library/Halvix/Logs/<program>.log).
inline constexpr const char* kLegacyLoggingEnabledKey = "LegacyLoggingEnabled";
// string "Debug", "Info", "Default" or "Warning" (ASCII case ignored), "Default" when absent:
// legacy lines below it are dropped.
inline constexpr const char* kLegacyLogLevelKey = "LegacyLogLevel";
// bool, YES when absent: transport lines are written to the legacy log.
inline constexpr const char* kLegacyTransportLoggingKey = "LegacyTransportLogging";

// Re-reads the logging domain from disk and applies it to hvx::Logger: the legacy switch, its
// level and its transport lines. A value of another kind, or a level it does not know (logged),
// counts as absent. When the legacy file cannot be opened the switch stays off and a warning
// says why. Called at start and on the second user signal; any thread.
void QLSyncLoggingSettings();

// The second logging library has no settings of its own here: it writes through hvx::Logger,
// which QLSyncLoggingSettings configures. Logs that it was asked to reload. Any thread.
void DrovikSyncLoggingsPreferences();
