/*
 * Converts the device state to and from a dictionary through one table of keys and members that
 * both directions walk, so a new flag needs its member and one row here. Reading starts from the
 * defaults, overrides what it recognises and gathers problems into one warning text instead of
 * failing.
 */
#include "platform/system/QLSystemMonitorState.h"

#include "platform/files/PropertyListFile.h"

namespace {

struct Field {
  const char* key;
  bool QLSystemMonitorState::*member;
};

constexpr Field kFields[] = {
    {"shuttingDown", &QLSystemMonitorState::shuttingDown},
    {"unlockedSinceBoot", &QLSystemMonitorState::unlockedSinceBoot},
    {"locked", &QLSystemMonitorState::locked},
    {"asleep", &QLSystemMonitorState::asleep},
    {"underMemoryPressure", &QLSystemMonitorState::underMemoryPressure},
    {"setup", &QLSystemMonitorState::setup},
    {"migrationFinished", &QLSystemMonitorState::migrationFinished},
    {"backingUp", &QLSystemMonitorState::backingUp},
    {"screenLit", &QLSystemMonitorState::screenLit},
    {"fastUserSwitched", &QLSystemMonitorState::fastUserSwitched},
};

void addWarning(std::string* warning, const std::string& text) {
  // A null pointer means the caller wants no warnings. Several problems are joined into one text,
  // as in "first; second".
  if (!warning) return;
  if (!warning->empty()) *warning += "; ";
  *warning += text;
}

}  // namespace

hvx::ValueDictionary QLSystemMonitorState::toDictionary() const {
  hvx::ValueDictionary out;
  for (const Field& field : kFields) out.set(field.key, hvx::Value(this->*field.member));
  return out;
}

QLSystemMonitorState QLSystemMonitorState::fromDictionary(const hvx::ValueDictionary& dictionary,
                                                          std::string* warning) {
  QLSystemMonitorState state;
  for (const auto& [key, value] : dictionary) {
    const Field* field = nullptr;
    for (const Field& candidate : kFields) {
      if (key == candidate.key) field = &candidate;
    }
    if (!field) {
      addWarning(warning, "unknown key \"" + key + "\"");
      continue;
    }
    std::optional<bool> flag = value.boolValue();
    if (!flag) {
      addWarning(warning, "\"" + key + "\" is not a boolean");
      continue;
    }
    // The arrow binds tighter than .*, so this writes the member of state that the table row
    // points to.
    state.*field->member = *flag;
  }
  // This waits until the loop is over, so the order of the keys does not matter: unlockedSinceBoot
  // false with locked false ends up locked.
  if (!state.unlockedSinceBoot) state.locked = true;
  return state;
}

QLSystemMonitorState QLSystemMonitorState::fromFile(const std::filesystem::path& file, std::string* warning) {
  if (file.empty()) return {};
  platform::PropertyListFile::Result read = platform::PropertyListFile::read(file);
  // A missing file gives the defaults silently, while a refused one also leaves its path and the
  // reason in the warning.
  if (read.status == platform::PropertyListFile::Status::missing) return {};
  if (read.status == platform::PropertyListFile::Status::refused) {
    addWarning(warning, file.string() + ": " + read.reason);
    return {};
  }
  return fromDictionary(read.dictionary, warning);
}
