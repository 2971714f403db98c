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
#include "tools/hvxctl/CallArguments.h"
#include "tools/hvxctl/HvxctlStatus.h"
#include "tools/hvxctl/HvxctlUsage.h"
#include "tools/hvxctl/SendCommand.h"

namespace hvxctl {

namespace {

constexpr double kReplySeconds = 5;  // the daemon answers a set-up at once
constexpr double kEventSeconds = 2;  // after a call, how long to wait for a further event
// A fresh status query waits for the directory's answer (up to a minute with its retries) and,
// on a call without usable Wi-Fi, until the call ends.
constexpr double kStatusQuerySeconds = 180;

// One event as "event SELECTOR [ARGUMENTS]".
void printEvent(const platform::IpcMessage& event) {
  const hvx::Value body(event.body());
  const std::string selector = body.get<std::string>(hvx::kCallSelectorKey).value_or("");
  const hvx::Value::Array arguments = body.get<hvx::Value::Array>(hvx::kCallArgumentsKey).value_or(hvx::Value::Array());
  std::printf("event %s %s\n", selector.c_str(), hvx::Value(arguments).description().c_str());
}

}  // namespace

bool printUntil(hvx::client::BlockingServiceConnection& connection, const std::string& selector,
                bool printResult) {
  std::string error;
  while (std::optional<platform::IpcMessage> event = connection.nextEvent(kReplySeconds, &error)) {
    const hvx::Value body(event->body());
    const std::string received = body.get<std::string>(hvx::kCallSelectorKey).value_or("");
    const hvx::Value::Array arguments = body.get<hvx::Value::Array>(hvx::kCallArgumentsKey).value_or(hvx::Value::Array());
    if (received == selector) {
      if (printResult) {
        std::fputs(platform::controlResultText(arguments.empty() ? hvx::Value() : arguments[0]).c_str(), stdout);
      }
      return true;
    }
    printEvent(*event);
  }
  std::fprintf(stderr, "hvxctl: no %s from the daemon%s%s\n", selector.c_str(), error.empty() ? "" : ": ",
               error.c_str());
  return false;
}

std::unique_ptr<hvx::client::BlockingServiceConnection> connectAndSetUp(const std::filesystem::path& root,
                                                                        const std::vector<std::string>& services,
                                                                        int* status) {
  *status = kUnreachable;
  std::string error;
  std::unique_ptr<hvx::client::BlockingServiceConnection> connection =
      hvx::client::BlockingServiceConnection::connect(kHVXDaemonAuthGrantPortName, &error);
  if (!connection) {
    if (noDaemonRuns(root)) {
      *status = reportNoDaemon(root);
    } else {
      std::fprintf(stderr, "hvxctl: %s\n", error.c_str());
    }
    return nullptr;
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
    return nullptr;
  }
  return connection;
}

namespace {

int setup(const std::filesystem::path& root, const std::vector<std::string>& services) {
  int status = kUnreachable;
  std::unique_ptr<hvx::client::BlockingServiceConnection> connection = connectAndSetUp(root, services, &status);
  if (!connection) return status;
  return printUntil(*connection, "setupCompleteWithInfo:") ? kDone : kRefused;
}

// Sets up, performs one request of the request table and prints every event that comes back
// within kEventSeconds of the last one.
int call(const std::filesystem::path& root, const std::vector<std::string>& arguments) {
  if (arguments.empty()) {
    return platform::refuseCommandLine(hvxctlUsage(), "call needs a selector");
  }
  int status = kUnreachable;
  std::unique_ptr<hvx::client::BlockingServiceConnection> connection = connectAndSetUp(root, {}, &status);
  if (!connection) return status;
  if (!printUntil(*connection, "setupCompleteWithInfo:", /*printResult=*/false)) return kRefused;
  const std::vector<std::string> values(arguments.begin() + 1, arguments.end());
  hvx::ValueDictionary message;
  message.set(hvx::kCallSelectorKey, hvx::Value(arguments[0]));
  message.set(hvx::kCallArgumentsKey, hvx::Value(parseCallArguments(values)));
  if (!connection->send(platform::IpcMessage(std::move(message)))) {
    std::fputs("hvxctl: call: the request could not be sent\n", stderr);
    return kUnreachable;
  }
  std::string error;
  while (std::optional<platform::IpcMessage> event = connection->nextEvent(kEventSeconds, &error)) printEvent(*event);
  return kDone;
}

// Asks the query endpoint for the ID status of each destination on `service` and prints the
// answer, one "URI: STATUS" line each.
int idStatus(const std::filesystem::path& root, const std::vector<std::string>& arguments) {
  if (arguments.size() < 2) {
    return platform::refuseCommandLine(hvxctlUsage(), "id-status needs a service and at least one destination");
  }
  std::string error;
  std::unique_ptr<hvx::client::BlockingServiceConnection> connection =
      hvx::client::BlockingServiceConnection::connect(kHVXDaemonQueryAuthGrantPortName, &error);
  if (!connection) {
    if (noDaemonRuns(root)) return reportNoDaemon(root);
    std::fprintf(stderr, "hvxctl: %s\n", error.c_str());
    return kUnreachable;
  }
  const std::string service = arguments[0];
  hvx::Value::Array destinations(arguments.begin() + 1, arguments.end());
  hvx::ValueDictionary request;
  request.set("id-status-query", hvx::Value(true));
  request.set("service", hvx::Value(service));
  request.set("destinations", hvx::Value(std::move(destinations)));
  request.set("transactionID", hvx::Value("hvxctl." + std::to_string(::getpid())));
  platform::IpcReply reply = connection->sendWithReply(platform::IpcMessage(std::move(request)), kStatusQuerySeconds);
  if (!reply.message) {
    std::fprintf(stderr, "hvxctl: id-status: %s\n", reply.error.c_str());
    return kUnreachable;
  }
  const hvx::Value body(reply.message->body());
  const std::optional<hvx::ValueDictionary> byService = body.get<hvx::ValueDictionary>("destinations");
  const hvx::Value* statuses = byService ? byService->find(service) : nullptr;
  if (!statuses || !statuses->dictionaryValue()) {
    std::fprintf(stderr, "hvxctl: id-status: the daemon gave no status (no usable account on %s, or not entitled)\n",
                 service.c_str());
    return kRefused;
  }
  for (const auto& [uri, status] : *statuses->dictionaryValue()) {
    std::printf("%s: %s\n", uri.c_str(), status.description().c_str());
  }
  return kDone;
}

}  // namespace

std::optional<int> runClientEndpointCommand(const std::filesystem::path& root, const std::string& command,
                                            const std::vector<std::string>& arguments) {
  if (command != "setup" && command != "call" && command != "id-status" && command != "send") return std::nullopt;
  platform::RootDirectory::setCurrent(root);
  if (command == "id-status") return idStatus(root, arguments);
  if (command == "send") return send(root, arguments);
  return command == "setup" ? setup(root, arguments) : call(root, arguments);
}

}  // namespace hvxctl
