/*
 * Registers two control commands, one that changes a product restriction and one that lists them
 * all. Each handler checks its arguments first, then asks the given source for the profile, and
 * answers its responder exactly once, with a failure text or a result. The commands keep no
 * profile of their own, so each run sees the one the source returns at that moment.
 */
#include "platform/managedprefs/ManagedPreferencesControlCommands.h"

#include <optional>
#include <string>
#include <utility>

#include "platform/value/ValueDictionary.h"

namespace platform {
namespace {

using PreferencesSource = std::function<std::shared_ptr<QLManagedPreferences>()>;

constexpr const char* kRestrictUsage = "restrict pellux|calling|qalmo on|off";

// Exact lower-case words only; none lets the caller tell a wrong word from "off".
std::optional<bool> onOff(const std::string& word) {
  if (word == "on") return true;
  if (word == "off") return false;
  return std::nullopt;
}

void addRestrict(ControlCommandRegistry& registry, const PreferencesSource& source) {
  ControlCommandRegistry::Command command;
  command.name = "restrict";
  command.usage = kRestrictUsage;
  command.summary = "forbid (on) or allow (off) a product through the management profile";
  // The source is captured by value because the handler runs after this function has returned.
  command.handler = [source](const ControlRequest& request, ControlResponder responder) {
    const std::vector<std::string>& words = request.arguments();
    // The count is checked before words is indexed, so too few or too many words end in the same
    // usage failure as an unknown name.
    std::optional<ManagedRestriction> restriction =
        words.size() == 2 ? managedRestrictionNamed(words[0]) : std::nullopt;
    std::optional<bool> on = words.size() == 2 ? onOff(words[1]) : std::nullopt;
    if (!restriction || !on) {
      responder.fail(std::string("usage: ") + kRestrictUsage);
      return;
    }
    // An empty std::function throws when called, so a missing source is treated like a source that
    // returns null.
    std::shared_ptr<QLManagedPreferences> preferences = source ? source() : nullptr;
    if (!preferences) {
      responder.fail("the management profile is not available");
      return;
    }
    // Setting the state it already has still succeeds; only the text differs. "restrict qalmo on"
    // run twice answers "qalmo restricted", then "qalmo already restricted".
    const bool changed = preferences->setRestricted(*restriction, *on);
    std::string text = std::string(nameOf(*restriction)) + (changed ? " " : " already ") +
                       (*on ? "restricted" : "allowed");
    responder.succeed(hvx::Value(std::move(text)));
  };
  registry.add(std::move(command));
}

void addList(ControlCommandRegistry& registry, const PreferencesSource& source) {
  ControlCommandRegistry::Command command;
  command.name = "managed-restrictions";
  command.usage = "managed-restrictions";
  command.summary = "list what the management profile forbids";
  command.handler = [source](const ControlRequest& request, ControlResponder responder) {
    if (!request.arguments().empty()) {
      responder.fail("\"managed-restrictions\" takes no arguments");
      return;
    }
    std::shared_ptr<QLManagedPreferences> preferences = source ? source() : nullptr;
    if (!preferences) {
      responder.fail("the management profile is not available");
      return;
    }
    hvx::ValueDictionary profile;
    // Each product is read under its own lock, so a change made from another thread during the
    // loop may show in later entries only.
    for (ManagedRestriction restriction : kManagedRestrictions) {
      profile.set(std::string(nameOf(restriction)), hvx::Value(std::string(preferences->isRestricted(restriction) ? "YES" : "NO")));
    }
    responder.succeed(hvx::Value(std::move(profile)));
  };
  registry.add(std::move(command));
}

}  // namespace

void addManagedPreferencesControlCommands(ControlCommandRegistry& registry, PreferencesSource preferences) {
  addRestrict(registry, preferences);
  addList(registry, preferences);
}

}  // namespace platform
