// hvxctl: drives a running daemon through the control socket of its root.
//
//   hvxctl [--root DIR] <command> [argument ...]
//
// "hvxctl help" lists the commands the daemon serves. "hvxctl setup [SERVICE ...]" sets up as a
// client of the daemon's client endpoint instead and prints what the daemon sends back; "hvxctl
// call SELECTOR [ARGUMENT ...]" sets up, performs one request and prints the events that follow.
// Exit status: 0 done, 1 the daemon refused the command, 2 a usage error, 3 no daemon could be
// reached.
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "platform/control/ControlClient.h"
#include "platform/control/ControlCommandLine.h"
#include "platform/control/ControlResultText.h"
#include "tools/hvxctl/ClientEndpointCommands.h"

namespace {

constexpr int kDone = 0;
constexpr int kRefused = 1;
constexpr int kUsage = 2;
constexpr int kUnreachable = 3;

void printUsage() {
  std::fputs("usage: hvxctl [--root DIR] <command> [argument ...]\n"
             "       hvxctl help    lists the commands of the running daemon\n"
             "       hvxctl setup [SERVICE ...]    sets up as a client and prints the setup information\n"
             "       hvxctl call SELECTOR [ARGUMENT ...]    sets up, performs one request and prints the events\n"
             "                                              that come back (arguments: null, true, false,\n"
             "                                              integers, [a,b] lists, else text)\n",
             stderr);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + 1, argv + argc);
  platform::ControlCommandLine line = platform::ControlCommandLine::parse(arguments, [](const std::string& name) {
    const char* value = std::getenv(name.c_str());
    return value ? std::optional<std::string>(value) : std::nullopt;
  });
  if (!line.request) {
    std::fprintf(stderr, "hvxctl: %s\n", line.error.c_str());
    printUsage();
    return kUsage;
  }
  if (std::optional<int> status =
          hvxctl::runClientEndpointCommand(line.root, line.request->command(), line.request->arguments())) {
    return *status;
  }
  platform::ControlClient::Result result = platform::ControlClient::send(line.root / "run", *line.request);
  switch (result.status) {
    case platform::ControlClient::Status::cannotConnect:
      std::fprintf(stderr, "hvxctl: %s\n", result.error.c_str());
      return kUnreachable;
    case platform::ControlClient::Status::failed:
      std::fprintf(stderr, "hvxctl: %s\n", result.error.c_str());
      return kUnreachable;
    case platform::ControlClient::Status::replied:
      break;
  }
  if (!result.reply.ok) {
    std::fprintf(stderr, "hvxctl: %s: %s\n", line.request->command().c_str(), result.reply.error.c_str());
    return kRefused;
  }
  if (result.reply.result) std::fputs(platform::controlResultText(*result.reply.result).c_str(), stdout);
  return kDone;
}
