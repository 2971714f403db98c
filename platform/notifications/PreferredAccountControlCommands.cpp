/*
 * Builds one control command that answers with a copy of the preferred-account map or edits one
 * entry, writing the map before announcing the change so that an observer reading it on the
 * notification finds the new entry.
 */
#include "platform/notifications/PreferredAccountControlCommands.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/notifications/QLPreferredAccountMap.h"
#include "platform/notifications/QLPreferredAccountNotifications.h"

namespace platform {

bool addPreferredAccountControlCommands(ControlCommandRegistry& registry) {
  ControlCommandRegistry::Command command;
  command.name = "preferred-account";
  command.usage = "preferred-account [SERVICE GUID|none]";
  command.summary = "print or set the preferred account of a service";
  command.handler = [](const ControlRequest& request, ControlResponder responder) {
    const std::vector<std::string>& words = request.arguments();
    if (words.empty()) {
      responder.succeed(hvx::Value(QLPreferredAccountMap()));
      return;
    }
    // Empty words are refused along with a wrong count, so this command cannot store an entry with
    // an empty service name or guid.
    if (words.size() != 2 || words[0].empty() || words[1].empty()) {
      responder.fail("usage: preferred-account [SERVICE GUID|none]");
      return;
    }
    // "Qalmo none" yields an absent ID, which erases the entry; "Qalmo A1" yields "A1", which
    // replaces it.
    const std::optional<std::string> uniqueID = words[1] == "none" ? std::nullopt : std::optional(words[1]);
    setPreferredAccountForService(words[0], uniqueID);
    preferredAccountDidChange();
    responder.succeed(hvx::Value(uniqueID ? "preferred " + *uniqueID : "no preferred account"));
  };
  return registry.add(std::move(command));
}

}  // namespace platform
