/*
 * Keeps a mutex-guarded map from name to command and hands each request to the handler found
 * there. The lock covers only map access, never a handler's run. The name "help" is not stored:
 * add() refuses it, while dispatch() and has() treat it apart.
 */
#include "platform/control/ControlCommandRegistry.h"

namespace platform {
namespace {

constexpr const char* kHelp = "help";

}  // namespace

std::shared_ptr<ControlCommandRegistry> ControlCommandRegistry::shared() {
  // A function-local static is initialized once even when several threads make the first call.
  static const std::shared_ptr<ControlCommandRegistry> registry = std::make_shared<ControlCommandRegistry>();
  return registry;
}

bool ControlCommandRegistry::add(Command command) {
  if (command.name.empty() || command.name == kHelp || !command.handler) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  // The name is copied because it is kept twice, as the map key and inside the command. An
  // existing entry is left as it is, so whoever took a name first holds it until remove().
  std::string name = command.name;
  return commands_.emplace(std::move(name), std::move(command)).second;
}

void ControlCommandRegistry::remove(const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  commands_.erase(name);
}

void ControlCommandRegistry::dispatch(const ControlRequest& request, ControlResponder responder) const {
  if (request.command() == kHelp) {
    hvx::ValueDictionary list;
    // commands() takes the mutex itself and returns copies, so no lock may be held here:
    // std::mutex is not recursive.
    for (const Command& command : commands()) {
      list.set(command.usage.empty() ? command.name : command.usage, hvx::Value(command.summary));
    }
    responder.succeed(hvx::Value(std::move(list)));
    return;
  }
  // Copied out under the lock, so a remove() from another thread cannot destroy the handler while
  // it runs.
  Handler handler;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = commands_.find(request.command());
    if (it != commands_.end()) handler = it->second.handler;
  }
  if (!handler) {
    responder.fail("unknown command \"" + request.command() + "\" (try \"help\")");
    return;
  }
  // Runs without the lock, so a handler may add or remove commands.
  handler(request, std::move(responder));
}

bool ControlCommandRegistry::has(const std::string& name) const {
  if (name == kHelp) return true;
  std::lock_guard<std::mutex> lock(mutex_);
  return commands_.count(name) > 0;
}

std::vector<ControlCommandRegistry::Command> ControlCommandRegistry::commands() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Command> out;
  out.reserve(commands_.size());
  for (const auto& [name, command] : commands_) out.push_back(command);
  return out;
}

}  // namespace platform
