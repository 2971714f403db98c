#include "tools/hvxctl/ClientEndpointCommands.h"

#include <unistd.h>

#include <cstdio>
#include <memory>

#include "HVXAgent/core/ipc/CallKeys.h"
#include "platform/client/BlockingServiceConnection.h"
#include "platform/control/ControlResultText.h"
#include "platform/foundation/HVXPortNames.h"
#include "platform/paths/RootDirectory.h"
#include "platform/value/Value.h"

namespace hvxctl {

namespace {

constexpr double kReplySeconds = 5;  // the daemon answers a set-up at once
constexpr int kDone = 0;
constexpr int kRefused = 1;
constexpr int kUnreachable = 3;

// Prints the events that come back until one has `selector`; that one's first argument is
// printed as the result. False when none comes in time or the connection ends.
bool printUntil(hvx::client::BlockingServiceConnection& connection, const std::string& selector) {
  std::string error;
  while (std::optional<platform::IpcMessage> event = connection.nextEvent(kReplySeconds, &error)) {
    const hvx::Value body(event->body());
    const std::string received = body.get<std::string>(hvx::kCallSelectorKey).value_or("");
    const hvx::Value::Array arguments = body.get<hvx::Value::Array>(hvx::kCallArgumentsKey).value_or(hvx::Value::Array());
    if (received == selector) {
      std::fputs(platform::controlResultText(arguments.empty() ? hvx::Value() : arguments[0]).c_str(), stdout);
      return true;
    }
    std::printf("event %s %s\n", received.c_str(), hvx::Value(arguments).description().c_str());
  }
  std::fprintf(stderr, "hvxctl: no %s from the daemon%s%s\n", selector.c_str(), error.empty() ? "" : ": ",
               error.c_str());
  return false;
}

int setup(const std::vector<std::string>& services) {
  std::string error;
  std::unique_ptr<hvx::client::BlockingServiceConnection> connection =
      hvx::client::BlockingServiceConnection::connect(kHVXDaemonAuthGrantPortName, &error);
  if (!connection) {
    std::fprintf(stderr, "hvxctl: %s\n", error.c_str());
    return kUnreachable;
  }
  hvx::Value::Array serviceList(services.begin(), services.end());
  hvx::ValueDictionary setupInfo;
  setupInfo.set("services", hvx::Value(std::move(serviceList)));
  setupInfo.set("processName", hvx::Value("hvxctl"));
  hvx::ValueDictionary request;
  request.set("setup-request", hvx::Value(true));
  request.set("portName", hvx::Value("hvxctl." + std::to_string(::getpid())));
  request.set("setupInfo", hvx::Value(std::move(setupInfo)));

  platform::IpcReply reply = connection->sendWithReply(platform::IpcMessage(std::move(request)), kReplySeconds);
  if (!reply.message) {
    std::fprintf(stderr, "hvxctl: setup: %s\n", reply.error.c_str());
    return kUnreachable;
  }
  return printUntil(*connection, "setupCompleteWithInfo:") ? kDone : kRefused;
}

}  // namespace

std::optional<int> runClientEndpointCommand(const std::filesystem::path& root, const std::string& command,
                                            const std::vector<std::string>& arguments) {
  if (command != "setup") return std::nullopt;
  platform::RootDirectory::setCurrent(root);
  return setup(arguments);
}

}  // namespace hvxctl
