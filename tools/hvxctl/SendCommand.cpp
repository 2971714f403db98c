/*
 * Turns NAME=VALUE arguments into a send request, puts it to the daemon over one client connection
 * and prints the events that come back. The whole command line is checked, and the file read,
 * before a connection is opened. After that the order is fixed: set up, wait for the set-up
 * answer, ask to receive updates, print the identifier, send the request, then read events until a
 * last update or the deadline.
 */
#include "tools/hvxctl/SendCommand.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>

#include "HVXAgent/core/ipc/CallKeys.h"
#include "platform/cli/ProgramUsage.h"
#include "platform/client/BlockingServiceConnection.h"
#include "platform/foundation/HVXClientRouting.h"
#include "platform/guid/GUIDBytes.h"
#include "platform/guid/StringGUID.h"
#include "platform/runtime/Clock.h"
#include "platform/value/Data.h"
#include "platform/value/Value.h"
#include "tools/hvxctl/ClientEndpointCommands.h"
#include "tools/hvxctl/DecimalInteger.h"
#include "tools/hvxctl/HvxctlStatus.h"
#include "tools/hvxctl/HvxctlUsage.h"

namespace hvxctl {
namespace {

// Events are matched by comparing the whole selector, so one changed character would make them go
// unnoticed. The parts between colons number the arguments from 0: updatedWithResponseCode is 3,
// error is 4 and lastCall is 5.
constexpr const char* kUpdateSelector =
    "messageIdentifier:alternateCallbackID:forAccount:updatedWithResponseCode:error:lastCall:context:";
constexpr const char* kWillSendSelector =
    "messageIdentifier:alternateCallbackID:forAccount:willSendToDestinations:skippedDestinations:"
    "registrationPropertyToDestinations:";
// In seconds: the first holds when wait= is absent, the second is the most that wait= may ask for.
constexpr double kDefaultWaitSeconds = 30;
constexpr double kLongestWaitSeconds = 3600;

// Empty items are dropped: "a,,b," gives a and b, and an empty text gives an empty list.
std::vector<std::string> splitList(const std::string& text) {
  std::vector<std::string> items;
  size_t start = 0;
  // After a trailing comma start equals text.size(), a position substr still accepts; it yields an
  // empty item, and the missing comma then ends the loop.
  while (start <= text.size()) {
    const size_t comma = text.find(',', start);
    const std::string item = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (!item.empty()) items.push_back(item);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return items;
}

// "update CODE last|more [DOMAIN CODE [REASON]]".
void printUpdate(const hvx::Value::Array& arguments, bool* lastCall, int64_t* code) {
  *code = arguments.size() > 3 ? arguments[3].as<int64_t>().value_or(-1) : -1;
  *lastCall = arguments.size() > 5 && arguments[5].as<bool>().value_or(false);
  // Appended piece by piece: one long chain of string sums trips a false overlap warning of the
  // optimiser.
  std::string line = "update ";
  // Code 12, not last, with an error of domain D, code 5 and Reason busy prints "update 12 more D
  // 5 busy"; code 0, last, without an error prints "update 0 last".
  line += std::to_string(*code);
  line += *lastCall ? " last" : " more";
  // A null error, or one that is no dictionary, adds nothing to the line.
  if (arguments.size() > 4 && arguments[4].dictionaryValue()) {
    const hvx::Value& error = arguments[4];
    line += ' ';
    line += error.get<std::string>("domain").value_or("?");
    line += ' ';
    line += std::to_string(error.get<int64_t>("code").value_or(0));
    const hvx::Value* userInfo = error.find("userInfo");
    if (userInfo) {
      if (std::optional<std::string> reason = userInfo->get<std::string>("Reason")) {
        line += ' ';
        line += *reason;
      }
    }
  }
  std::printf("%s\n", line.c_str());
  // Flushed at once so that a program reading through a pipe sees the line while the command still
  // waits.
  std::fflush(stdout);
}

// Arguments 3 and 4 are the willSendToDestinations and skippedDestinations parts of the selector;
// a shorter array prints "(null)" in their place.
void printWillSend(const hvx::Value::Array& arguments) {
  auto list = [&](size_t index) {
    return arguments.size() > index ? arguments[index].description() : std::string("(null)");
  };
  std::printf("will-send %s skipped %s\n", list(3).c_str(), list(4).c_str());
  std::fflush(stdout);
}

}  // namespace

// Builds the dictionary that send passes on, or returns none with the reason in `error`. `service`
// is written only when service= is given, so the caller must hand it in empty for the check on
// missing arguments to work.
std::optional<hvx::ValueDictionary> sendParametersFromArguments(const std::vector<std::string>& arguments,
                                                                std::string* service, double* waitSeconds,
                                                                std::string* error) {
  hvx::ValueDictionary parameters;
  std::optional<std::string> account, text, file;
  std::vector<std::string> destinations;
  *waitSeconds = kDefaultWaitSeconds;
  for (const std::string& argument : arguments) {
    // Only the first '=' splits, so "text=a=b" gives the value "a=b".
    const size_t equals = argument.find('=');
    if (equals == std::string::npos) {
      *error = "send: \"" + argument + "\" is not NAME=VALUE";
      return std::nullopt;
    }
    const std::string name = argument.substr(0, equals);
    const std::string value = argument.substr(equals + 1);
    if (name == "account") {
      account = value;
    } else if (name == "service") {
      *service = value;
    } else if (name == "to") {
      // Destinations add up over repeated arguments: "to=a,b to=c" gives three. For the other
      // names a later value replaces the earlier one.
      for (std::string& destination : splitList(value)) destinations.push_back(std::move(destination));
    } else if (name == "text") {
      text = value;
    } else if (name == "file") {
      file = value;
    } else if (name == "from") {
      parameters.set("fromID", hvx::Value(value));
    } else if (name == "priority") {
      std::optional<int64_t> priority = decimalInteger(value);
      if (!priority) {
        *error = "send: priority must be a whole number";
        return std::nullopt;
      }
      parameters.set("priority", hvx::Value(*priority));
    } else if (name == "wait") {
      std::optional<int64_t> seconds = decimalInteger(value);
      if (!seconds || *seconds < 1 || *seconds > kLongestWaitSeconds) {
        *error = "send: wait must be a whole number of seconds from 1 to 3600";
        return std::nullopt;
      }
      *waitSeconds = static_cast<double>(*seconds);
    } else {
      *error = "send: unknown argument \"" + name + "\"";
      return std::nullopt;
    }
  }
  // An empty destination list also covers a to= holding nothing but commas.
  if (!account || account->empty() || service->empty() || destinations.empty()) {
    *error = "send needs account=, service= and to=";
    return std::nullopt;
  }
  // Equal means both given or neither. Presence counts, not content, so an empty "text=" is a
  // text.
  if (text.has_value() == file.has_value()) {
    *error = "send needs exactly one of text= and file=";
    return std::nullopt;
  }
  if (text) {
    parameters.set("message", hvx::Value(hvx::ValueDictionary{{"t", hvx::Value(*text)}}));
  } else {
    // Binary mode and the stream-buffer iterators keep the bytes as they are, whitespace included.
    std::ifstream in(*file, std::ios::binary);
    if (!in) {
      *error = "send: cannot read " + *file + ": " + std::strerror(errno);
      return std::nullopt;
    }
    hvx::Data bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    parameters.set("data", hvx::Value(std::move(bytes)));
  }
  hvx::Value::Array list;
  for (const std::string& destination : destinations) list.emplace_back(destination);
  parameters.set("accountUUID", hvx::Value(*account));
  parameters.set("destinations", hvx::Value(std::move(list)));
  // A fresh identifier for each call. The same one goes in twice, as text and, when it converts,
  // as the bytes of messageUUID, so the two must be made from one value.
  const std::string identifier = StringGUID();
  parameters.set("identifier", hvx::Value(identifier));
  if (std::optional<hvx::Data> uuid = GUIDBytesFromText(identifier)) parameters.set("messageUUID", hvx::Value(*uuid));
  return parameters;
}

// Returns kDone only for a last update with response code 0. An argument error ends before any
// connection is made, a failed send gives kUnreachable, and a refusal or silence gives kRefused.
int send(const std::filesystem::path& root, const std::vector<std::string>& arguments) {
  std::string service;
  std::string error;
  double waitSeconds = kDefaultWaitSeconds;
  std::optional<hvx::ValueDictionary> parameters =
      sendParametersFromArguments(arguments, &service, &waitSeconds, &error);
  if (!parameters) return platform::refuseCommandLine(hvxctlUsage(), error);

  int status = kUnreachable;
  std::unique_ptr<hvx::client::BlockingServiceConnection> connection = connectAndSetUp(root, {service}, &status);
  if (!connection) return status;
  // Nothing more is sent until the set-up answer has come.
  if (!printUntil(*connection, "setupCompleteWithInfo:", /*printResult=*/false)) return kRefused;
  // Listening to the service as a client that takes the updates of its outgoing messages, so
  // that the updates broadcast to the service's clients reach it too.
  hvx::ValueDictionary listen;
  listen.set(hvx::kCallSelectorKey, hvx::Value("setListenerServices:commands:capabilities:"));
  listen.set(hvx::kCallArgumentsKey,
             hvx::Value(hvx::Value::Array{hvx::Value(hvx::Value::Array{hvx::Value(service)}),
                                         hvx::Value(hvx::Value::Array{}),
                                         hvx::Value(int64_t{kHVXListenerCapConsumesLaunchOnDemandOutgoingMessageUpdates})}));
  // This request goes out before the message does, so that the listener settings are asked for
  // ahead of the first update.
  if (!connection->send(platform::IpcMessage(std::move(listen)))) {
    std::fputs("hvxctl: send: the listener request could not be sent\n", stderr);
    return kUnreachable;
  }
  // Must come before the request is built, because the move below takes the contents of
  // `parameters`.
  std::printf("identifier %s\n", hvx::Value(*parameters).get<std::string>("identifier").value_or("").c_str());
  std::fflush(stdout);

  hvx::ValueDictionary call;
  call.set(hvx::kCallSelectorKey, hvx::Value("sendMessageWithSendParameters:"));
  call.set(hvx::kCallArgumentsKey, hvx::Value(hvx::Value::Array{hvx::Value(std::move(*parameters))}));
  if (!connection->send(platform::IpcMessage(std::move(call)))) {
    std::fputs("hvxctl: send: the request could not be sent\n", stderr);
    return kUnreachable;
  }
  // A fixed point on the monotonic clock bounds the whole wait, however many events arrive and
  // even if the wall clock is changed. With a wait of 30, an event after 4 seconds leaves 26 for
  // the next.
  const double deadline = platform::Clock::monotonicNow() + waitSeconds;
  for (double left = waitSeconds; left > 0; left = deadline - platform::Clock::monotonicNow()) {
    std::optional<platform::IpcMessage> event = connection->nextEvent(left, &error);
    if (!event) {
      // No event but an error text ends the wait early; without one the loop works out the time
      // left and tries again or stops.
      if (!error.empty()) break;
      continue;
    }
    const hvx::Value body(event->body());
    const std::string selector = body.get<std::string>(hvx::kCallSelectorKey).value_or("");
    // A missing argument list becomes an empty one, which the print helpers handle by checking the
    // size.
    const hvx::Value::Array eventArguments =
        body.get<hvx::Value::Array>(hvx::kCallArgumentsKey).value_or(hvx::Value::Array());
    if (selector == kWillSendSelector) printWillSend(eventArguments);
    // Other events are passed over but do not extend the deadline.
    if (selector != kUpdateSelector) continue;
    bool lastCall = false;
    int64_t code = -1;
    printUpdate(eventArguments, &lastCall, &code);
    // A last update without a readable code counts as -1 and so as refused.
    if (lastCall) return code == 0 ? kDone : kRefused;
  }
  // Reached when time runs out and when the wait broke off on an error, whose text is then added
  // after a colon.
  std::fprintf(stderr, "hvxctl: send: no last update within %.0f seconds%s%s\n", waitSeconds,
               error.empty() ? "" : ": ", error.c_str());
  return kRefused;
}

}  // namespace hvxctl
