#include "tools/hvxctl/ClientEndpointCommands.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "HVXAgent/core/ipc/CallKeys.h"
#include "platform/client/BlockingServiceConnection.h"
#include "platform/control/ControlResultText.h"
#include "platform/foundation/HVXClientRouting.h"
#include "platform/foundation/HVXMessageKeys.h"
#include "platform/foundation/HVXPortNames.h"
#include "platform/paths/RootDirectory.h"
#include "platform/value/Value.h"
#include "tools/hvxctl/AccountHostCommand.h"
#include "tools/hvxctl/CallArguments.h"
#include "tools/hvxctl/CallReply.h"
#include "tools/hvxctl/EventArgumentFile.h"
#include "tools/hvxctl/HvxctlStatus.h"
#include "tools/hvxctl/HvxctlUsage.h"
#include "tools/hvxctl/SendCommand.h"
#include "tools/hvxctl/SessionCommand.h"

namespace hvxctl {

namespace {

constexpr double kReplySeconds = 5;  // the daemon answers a set-up at once
// After a call with no reply (or before its reply), how long to wait for a further event.
constexpr double kEventSeconds = 2;
// With --save, how long a call waits for the event it saves (a busy daemon can take longer than
// the quiet wait to answer).
constexpr double kSavedEventSeconds = 10;
// A fresh status query waits for the directory's answer (up to a minute with its retries) and,
// on a call without usable Wi-Fi, until the call ends.
constexpr double kStatusQuerySeconds = 180;
constexpr double kListenWaitSeconds = 60;      // listen waits in turns of this long
constexpr double kAcknowledgeDrainSeconds = 1;  // before listen closes after its last message
constexpr int64_t kAcknowledgedPriority = 200;  // when the event names none
constexpr std::string_view kAcknowledgeSelector =
    "acknowledgeMessageWithStorageGUID:realGUID:forAccountWithUniqueID:broadcastTime:messageSize:priority:"
    "broadcastID:connectionType:";
// A consumer of the service's incoming messages, data and protocol buffers.
constexpr uint32_t kListenCapabilities = kHVXListenerCapConsumesLaunchOnDemandIncomingMessages |
                                         kHVXListenerCapConsumesLaunchOnDemandIncomingData |
                                         kHVXListenerCapConsumesLaunchOnDemandIncomingProtobuf;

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
                                                                        int* status, uint32_t capabilities) {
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
  if (capabilities) {
    // A consumer of the services' incoming messages listens to their notifications too.
    setupInfo.set("notificationServices", hvx::Value(hvx::Value::Array(services.begin(), services.end())));
    setupInfo.set("capabilities", hvx::Value(uint64_t{capabilities}));
  }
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
// within kEventSeconds of the last one. A request that names a request ID ends at once with the
// event that answers that ID. With --save, it first waits for the event to save (up to
// kSavedEventSeconds), keeps its first argument in the file and ends there: that event is the
// reply.
int call(const std::filesystem::path& root, const std::vector<std::string>& givenArguments) {
  std::vector<std::string> arguments = givenArguments;
  std::optional<EventArgumentSave> save;
  std::string saveError;
  if (!takeEventArgumentSave(&arguments, &save, &saveError)) {
    return platform::refuseCommandLine(hvxctlUsage(), "call: " + saveError);
  }
  if (arguments.empty()) {
    return platform::refuseCommandLine(hvxctlUsage(), "call needs a selector");
  }
  const std::vector<std::string> texts(arguments.begin() + 1, arguments.end());
  std::string argumentError;
  std::optional<hvx::Value::Array> values = readCallArguments(texts, &argumentError);
  if (!values) return platform::refuseCommandLine(hvxctlUsage(), "call: " + argumentError);
  int status = kUnreachable;
  std::unique_ptr<hvx::client::BlockingServiceConnection> connection = connectAndSetUp(root, {}, &status);
  if (!connection) return status;
  if (!printUntil(*connection, "setupCompleteWithInfo:", /*printResult=*/false)) return kRefused;
  const std::optional<std::string> requestID = callRequestIdentifier(arguments[0], *values);
  hvx::ValueDictionary message;
  message.set(hvx::kCallSelectorKey, hvx::Value(arguments[0]));
  message.set(hvx::kCallArgumentsKey, hvx::Value(std::move(*values)));
  if (!connection->send(platform::IpcMessage(std::move(message)))) {
    std::fputs("hvxctl: call: the request could not be sent\n", stderr);
    return kUnreachable;
  }
  bool saved = false;
  std::string error;
  while (std::optional<platform::IpcMessage> event =
             connection->nextEvent(save && !saved ? kSavedEventSeconds : kEventSeconds, &error)) {
    printEvent(*event);
    const hvx::Value body(event->body());
    const std::string selector = body.get<std::string>(hvx::kCallSelectorKey).value_or("");
    const hvx::Value::Array eventArguments =
        body.get<hvx::Value::Array>(hvx::kCallArgumentsKey).value_or(hvx::Value::Array());
    if (save && !saved && selector == save->selector) {
      if (!writeEventArgumentFile(eventArguments.empty() ? hvx::Value() : eventArguments[0], save->file, &saveError)) {
        std::fprintf(stderr, "hvxctl: call: %s not saved: %s\n", save->selector.c_str(), saveError.c_str());
        return kRefused;
      }
      saved = true;
      break;
    }
    if (!save && requestID && isCallReply(*requestID, selector, eventArguments)) break;
  }
  if (save && !saved) {
    std::fprintf(stderr, "hvxctl: call: no %s from the daemon%s%s\n", save->selector.c_str(), error.empty() ? "" : ": ",
                 error.c_str());
    return kRefused;
  }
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

// The first enabled account of `service` in a set-up dictionary; empty when none.
std::string enabledAccountOf(const hvx::Value& setupInfo, const std::string& service) {
  const hvx::Value* enabled = setupInfo.find("enabledAccountsInfo");
  const hvx::Value* list = enabled ? enabled->find(service) : nullptr;
  const hvx::Value::Array* accounts = list ? list->arrayValue() : nullptr;
  if (!accounts || accounts->empty()) return std::string();
  const std::string* first = (*accounts)[0].stringValue();
  return first ? *first : std::string();
}

// The context dictionary of a message event: its last argument.
hvx::Value eventContext(const hvx::Value::Array& arguments) {
  return arguments.empty() ? hvx::Value() : arguments.back();
}

bool isMessageEvent(const std::string& selector) {
  static const std::vector<std::string> selectors = {
      "messageReceived:withGUID:withPayload:forTopic:toIdentifier:fromID:context:",
      "dataReceived:withGUID:forTopic:toIdentifier:fromID:context:",
      "protobufReceived:withGUID:forTopic:toIdentifier:fromID:context:",
      "accessoryDataReceived:withGUID:forTopic:toIdentifier:fromID:context:",
      "accessoryReportMessageReceived:accessoryID:controllerID:withGUID:forTopic:toIdentifier:fromID:context:"};
  return std::find(selectors.begin(), selectors.end(), selector) != selectors.end();
}

// Acknowledges one message event by its storage GUID, or by the message's own GUID when it has
// none (a message from the paired device is not stored); false when it names neither or the
// request could not be sent.
bool acknowledge(hvx::client::BlockingServiceConnection& connection, const hvx::Value& context,
                 const std::string& accountID) {
  const std::string storageGuid = context.get<std::string>(HVXMessageContextStorageGuidKey).value_or("");
  const std::string realGuid = context.get<std::string>(HVXMessageContextOutgoingResponseIdentifierKey).value_or("");
  if (storageGuid.empty() && realGuid.empty()) return false;
  hvx::Value::Array arguments;
  arguments.emplace_back(storageGuid);
  arguments.emplace_back(realGuid);
  arguments.emplace_back(accountID);
  arguments.emplace_back(int64_t{0});  // broadcast time: not measured here
  arguments.emplace_back(int64_t{0});  // message size
  arguments.emplace_back(context.get<int64_t>(HVXMessageContextPriorityKey).value_or(kAcknowledgedPriority));
  arguments.emplace_back(context.get<int64_t>(HVXMessageContextBroadcastIDKey).value_or(0));
  arguments.emplace_back(context.get<int64_t>(HVXMessageContextConnectionTypeKey).value_or(0));
  hvx::ValueDictionary message;
  message.set(hvx::kCallSelectorKey, hvx::Value(std::string(kAcknowledgeSelector)));
  message.set(hvx::kCallArgumentsKey, hvx::Value(std::move(arguments)));
  if (!connection.send(platform::IpcMessage(std::move(message)))) return false;
  std::printf("acknowledged %s\n", (storageGuid.empty() ? realGuid : storageGuid).c_str());
  return true;
}

// Sets up as a consumer of the service's incoming messages, prints each message event and
// acknowledges it; other events are printed too. Ends when the connection does or after
// `count` message events (0: no limit).
int listen(const std::filesystem::path& root, const std::vector<std::string>& arguments) {
  std::vector<std::string> rest = arguments;
  uint64_t count = 0;
  if (rest.size() >= 2 && rest[0] == "--count") {
    char* end = nullptr;
    count = std::strtoull(rest[1].c_str(), &end, 10);
    if (!end || *end || count == 0) return platform::refuseCommandLine(hvxctlUsage(), "listen --count needs a number above 0");
    rest.erase(rest.begin(), rest.begin() + 2);
  }
  if (rest.size() != 1) return platform::refuseCommandLine(hvxctlUsage(), "listen needs one service");
  const std::string& service = rest[0];
  int status = kUnreachable;
  std::unique_ptr<hvx::client::BlockingServiceConnection> connection =
      connectAndSetUp(root, {service}, &status, kListenCapabilities);
  if (!connection) return status;

  std::string accountID;
  std::string error;
  bool setUp = false;
  while (!setUp) {
    std::optional<platform::IpcMessage> event = connection->nextEvent(kReplySeconds, &error);
    if (!event) {
      std::fprintf(stderr, "hvxctl: no setupCompleteWithInfo: from the daemon%s%s\n", error.empty() ? "" : ": ",
                   error.c_str());
      return kRefused;
    }
    const hvx::Value body(event->body());
    if (body.get<std::string>(hvx::kCallSelectorKey).value_or("") != "setupCompleteWithInfo:") continue;
    const hvx::Value::Array setupArguments =
        body.get<hvx::Value::Array>(hvx::kCallArgumentsKey).value_or(hvx::Value::Array());
    if (!setupArguments.empty()) accountID = enabledAccountOf(setupArguments[0], service);
    setUp = true;
  }
  std::printf("listening on %s (account %s)\n", service.c_str(), accountID.empty() ? "(none)" : accountID.c_str());
  std::fflush(stdout);

  uint64_t received = 0;
  while (!count || received < count) {
    std::optional<platform::IpcMessage> event = connection->nextEvent(kListenWaitSeconds, &error);
    if (!event) {
      if (connection->waitForDisconnect(0)) break;
      continue;
    }
    const hvx::Value body(event->body());
    const std::string selector = body.get<std::string>(hvx::kCallSelectorKey).value_or("");
    printEvent(*event);
    if (isMessageEvent(selector)) {
      ++received;
      const hvx::Value::Array eventArguments =
          body.get<hvx::Value::Array>(hvx::kCallArgumentsKey).value_or(hvx::Value::Array());
      if (!acknowledge(*connection, eventContext(eventArguments), accountID)) {
        std::fputs("hvxctl: listen: the message could not be acknowledged\n", stderr);
      }
    }
    std::fflush(stdout);
  }
  // The acknowledgements are on their way once sent; give the daemon a moment to read them.
  connection->waitForDisconnect(kAcknowledgeDrainSeconds);
  return kDone;
}

}  // namespace

std::optional<int> runClientEndpointCommand(const std::filesystem::path& root, const std::string& command,
                                            const std::vector<std::string>& arguments) {
  if (command != "setup" && command != "call" && command != "id-status" && command != "send" && command != "listen" &&
      command != "account-host" && command != "session") {
    return std::nullopt;
  }
  platform::RootDirectory::setCurrent(root);
  if (command == "account-host") return runAccountHost(root, arguments, stdin);
  if (command == "id-status") return idStatus(root, arguments);
  if (command == "send") return send(root, arguments);
  if (command == "listen") return listen(root, arguments);
  if (command == "session") return runSessionCommand(root, arguments);
  return command == "setup" ? setup(root, arguments) : call(root, arguments);
}

}  // namespace hvxctl
