#pragma once

#include <filesystem>
#include <string>

#include "platform/value/ValueDictionary.h"

// The simulated device state behind the system monitor. The defaults are those of a Linux
// host that has been up for a while: unlocked, first unlock done, awake, set up, not shutting
// down. A state before the first unlock is always locked too.
struct QLSystemMonitorState {
  bool shuttingDown = false;
  bool unlockedSinceBoot = true;
  bool locked = false;
  bool asleep = false;
  bool underMemoryPressure = false;
  bool setup = true;
  bool migrationFinished = true;
  bool backingUp = false;
  bool screenLit = true;
  bool fastUserSwitched = false;

  // The state under the keys of docs/formats.md ("locked", "unlockedSinceBoot", ...).
  hvx::ValueDictionary toDictionary() const;

  // The defaults with every boolean `dictionary` holds under those keys applied. Keys it does
  // not know and values that are not booleans are named in `warning` and skipped.
  static QLSystemMonitorState fromDictionary(const hvx::ValueDictionary& dictionary, std::string* warning = nullptr);

  // The initial state of a daemon: conf/system-monitor.plist (a property-list dictionary of those
  // keys, XML or binary, read by platform::PropertyListFile) when `file` exists, else the
  // defaults. A file that cannot be read gives the defaults and a reason in `warning`. Any thread.
  static QLSystemMonitorState fromFile(const std::filesystem::path& file, std::string* warning = nullptr);

  friend bool operator==(const QLSystemMonitorState&, const QLSystemMonitorState&) = default;
};
