/*
 * Registers a command that turns its argument into a list of bag types, reloads each in turn from
 * the table it looks up at run time, and answers once: with an error naming the refused files, or
 * with success.
 */
#include "platform/serverbag/ServerBagControlCommands.h"

#include <string>
#include <vector>

namespace platform {

void addServerBagControlCommands(ControlCommandRegistry& registry, std::function<std::shared_ptr<ServerBags>()> bags) {
  ControlCommandRegistry::Command command;
  command.name = "reload-server-bag";
  command.usage = "reload-server-bag [0|1]";
  command.summary = "re-read a server bag (both without a type) and announce it";
  command.handler = [bags = std::move(bags)](const ControlRequest& request, ControlResponder responder) {
    std::vector<int64_t> types;
    if (request.arguments().empty()) {
      types = {0, 1};
    } else if (request.arguments().size() == 1 && request.arguments()[0] == "0") {
      types = {0};
    } else if (request.arguments().size() == 1 && request.arguments()[0] == "1") {
      types = {1};
    } else {
      responder.fail("usage: reload-server-bag [0|1]");
      return;
    }
    std::shared_ptr<ServerBags> table = bags ? bags() : nullptr;
    if (!table) {
      responder.fail("the server bags are not available");
      return;
    }
    std::string refused;
    for (int64_t type : types) {
      std::shared_ptr<HVXServerBag> bag = table->bagForType(type);
      // A refusal does not end the loop: if type 0 is refused and type 1 loads, the reply is a
      // failure naming just type 0's file, with type 1 already reloaded.
      if (bag && !bag->forceBagLoad()) refused += (refused.empty() ? "" : ", ") + bag->bagURL();
    }
    if (!refused.empty()) {
      responder.fail("refused, values kept: " + refused);
    } else {
      responder.succeed(hvx::Value(std::string(types.size() == 1 ? "reloaded" : "reloaded both bags")));
    }
  };
  registry.add(std::move(command));
}

}  // namespace platform
