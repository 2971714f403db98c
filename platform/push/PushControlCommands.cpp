/*
 * Registers a control command that answers each request with a dictionary of four texts about one
 * port's push connection, gathered when the request arrives, or with a usage error when arguments
 * are given.
 */
#include "platform/push/PushControlCommands.h"

#include <memory>

#include "platform/log/TruncatedLoggingString.h"
#include "platform/push/HVXPushHandler.h"

namespace platform {
namespace {

// Tells a list never published apart from a published list without entries, which would otherwise
// both print as nothing. Topics "a" and "b" give "a, b".
std::string topicsText(const std::optional<VPSConnection::Topics>& topics) {
  if (!topics) return "(not published)";
  if (topics->empty()) return "(empty)";
  std::string text;
  for (const std::string& topic : *topics) text += (text.empty() ? "" : ", ") + topic;
  return text;
}

}  // namespace

void addPushControlCommands(ControlCommandRegistry& registry, std::string portName) {
  ControlCommandRegistry::Command command;
  command.name = "push-state";
  command.usage = "push-state";
  command.summary = "the push connection: server, connected, token (truncated), published topics";
  command.handler = [portName = std::move(portName)](const ControlRequest& request, ControlResponder responder) {
    if (!request.arguments().empty()) {
      responder.fail("usage: push-state");
      return;
    }
    // Looked up on every request, so registering the command does not itself ask for the handler.
    std::shared_ptr<HVXPushHandler> handler = HVXPushHandler::sharedInstanceWithPortName(portName);
    // Held in one local so that the server and the topics describe the same connection; it may be
    // null, which both lines below allow for.
    std::shared_ptr<VPSConnection> connection = handler->connection();
    std::optional<hvx::Data> token = handler->pushToken();
    hvx::ValueDictionary result;
    result.set("server", connection ? connection->serverDescription() : std::string("none (no conf/push-server.plist)"));
    result.set("connected", std::string(handler->isConnected() ? "yes" : "no"));
    result.set("token", token ? hvx::truncatedLoggingStringForBytes(*token) : std::string("none"));
    result.set("topics", topicsText(connection ? connection->state().publishedTopics : std::nullopt));
    responder.succeed(hvx::Value(std::move(result)));
  };
  registry.add(std::move(command));
}

}  // namespace platform
