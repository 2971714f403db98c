#include "tools/hvx-pushd/PushdOptions.h"

#include <cerrno>
#include <cstdlib>
#include <functional>

namespace hvx::pushd {

const char* const kPushdUsage =
    "usage: hvx-pushd --state DIR [--port N] [--admin-port N] [--max-message-size N] [--max-large-message-size N]"
    " [--max-connections N] [--max-stored-per-token N]\n"
    "       hvx-pushd admin --state DIR COMMAND [ARGUMENT ...]\n";

const char* const kPushdHelp =
    "hvx-pushd: a push server on loopback for halvixd and its tests.\n"
    "\n"
    "It identifies each device by the Ed25519 key that signs its challenge, issues it a push token\n"
    "and a certificate from its CA, routes sends between devices by token, stores messages for\n"
    "devices that are away until they acknowledge them, and answers each send per token.\n"
    "\n"
    "  --state DIR                 state directory (made 0700): database, CA, admin token, ports\n"
    "  --port N                    push port on 127.0.0.1 (default 0: any free port)\n"
    "  --admin-port N              admin HTTP port on 127.0.0.1 (default 0: any free port)\n"
    "  --max-message-size N        maxMessageSize of the welcome (default 4096)\n"
    "  --max-large-message-size N  the largest send body it takes (default 16384, at most 524288)\n"
    "  --max-connections N         connections at once (default 256)\n"
    "  --max-stored-per-token N    messages stored for one token (default 1000)\n"
    "  --help                      this text\n"
    "\n"
    "It prints push-port=N and admin-port=N once it listens and writes them to DIR/ports; its CA\n"
    "certificate is DIR/push-ca.pem. SIGTERM or SIGINT ends it with status 0.\n"
    "\n"
    "Admin commands (hvx-pushd admin --state DIR COMMAND), tokens in hexadecimal:\n"
    "  status | devices | register-token | stored [TOKEN] | frames [SINCE] | faults\n"
    "  push TOKEN TOPIC [FILE]     inject a push; FILE is an XML property-list dictionary ('-': stdin)\n"
    "  fault TOKEN [--code N] [--withhold-acceptance] [--withhold-response] [--drop-connection]\n"
    "              [--refuse-connect]     set the token's faults (none given: clear them)\n"
    "  disconnect TOKEN\n";

namespace {

// Reads "--name VALUE" or "--name=VALUE" at `index`; advances past what it took.
bool takeValue(const std::vector<std::string>& arguments, size_t& index, const std::string& name, std::string* value) {
  const std::string& argument = arguments[index];
  if (argument == name) {
    if (index + 1 >= arguments.size()) return false;
    *value = arguments[++index];
    return true;
  }
  if (argument.rfind(name + "=", 0) == 0) {
    *value = argument.substr(name.size() + 1);
    return true;
  }
  return false;
}

std::optional<int64_t> number(const std::string& text, int64_t low, int64_t high) {
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  const long long value = std::strtoll(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || value < low || value > high) return std::nullopt;
  return value;
}

}  // namespace

std::optional<PushdOptions> PushdOptions::parse(const std::vector<std::string>& arguments, std::string* error) {
  PushdOptions options;
  size_t index = 0;
  if (!arguments.empty() && arguments[0] == "admin") {
    options.mode = Mode::admin;
    index = 1;
  }
  struct NumberOption {
    const char* name;
    int64_t low;
    int64_t high;
    std::function<void(int64_t)> set;
  };
  const NumberOption numbers[] = {
      {"--port", 0, 65535, [&](int64_t v) { options.port = static_cast<uint16_t>(v); }},
      {"--admin-port", 0, 65535, [&](int64_t v) { options.adminPort = static_cast<uint16_t>(v); }},
      {"--max-message-size", 1, 524288, [&](int64_t v) { options.settings.maxMessageSize = v; }},
      {"--max-large-message-size", 1, 524288, [&](int64_t v) { options.settings.maxLargeMessageSize = v; }},
      {"--max-connections", 1, 4096, [&](int64_t v) { options.settings.maxConnections = static_cast<size_t>(v); }},
      {"--max-stored-per-token", 1, 1000000, [&](int64_t v) { options.settings.maxStoredPerToken = v; }},
  };
  for (; index < arguments.size(); ++index) {
    const std::string& argument = arguments[index];
    std::string value;
    if (argument == "--help" || argument == "-h") {
      options.mode = Mode::help;
      return options;
    }
    if (takeValue(arguments, index, "--state", &value)) {
      options.state = value;
      continue;
    }
    bool matched = false;
    for (const NumberOption& option : numbers) {
      if (options.mode == Mode::admin || !takeValue(arguments, index, option.name, &value)) continue;
      std::optional<int64_t> parsed = number(value, option.low, option.high);
      if (!parsed) {
        *error = std::string(option.name) + " takes a number from " + std::to_string(option.low) + " to " +
                 std::to_string(option.high);
        return std::nullopt;
      }
      option.set(*parsed);
      matched = true;
      break;
    }
    if (matched) continue;
    if (options.mode == Mode::admin && (argument.empty() || argument[0] != '-' || !options.adminArguments.empty())) {
      options.adminArguments.push_back(argument);
      continue;
    }
    *error = argument == "--state" ? "--state takes a directory" : "unknown option " + argument;
    return std::nullopt;
  }
  if (options.state.empty()) {
    *error = "--state DIR is required";
    return std::nullopt;
  }
  if (options.settings.maxMessageSize > options.settings.maxLargeMessageSize) {
    *error = "--max-message-size is above --max-large-message-size";
    return std::nullopt;
  }
  if (options.mode == Mode::admin && options.adminArguments.empty()) {
    *error = "admin needs a command";
    return std::nullopt;
  }
  return options;
}

}  // namespace hvx::pushd
