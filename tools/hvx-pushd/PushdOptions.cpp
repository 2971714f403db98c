/*
 * Turns the argument list into server options, or into an exit status with no options. One table
 * of numeric options drives both what the command-line reader is told to expect and how the values
 * are checked and stored. Checks run in a fixed order and the first failure ends the parse, so
 * options come back only when everything passed.
 */
#include "tools/hvx-pushd/PushdOptions.h"

#include <cerrno>
#include <cstdlib>
#include <functional>

#include "tools/common/ToolCommandLine.h"
#include "tools/hvx-pushd/PushdUsage.h"

namespace hvx::pushd {
namespace {

// Base 10 only, and the whole text must be consumed: "80x" stops at 'x' and gives none, as does a
// value outside low..high, both ends included.
std::optional<int64_t> number(const std::string& text, int64_t low, int64_t high) {
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  // strtoll reports overflow through errno and leaves it alone on success, so an old error would
  // otherwise reject a good number.
  errno = 0;
  const long long value = std::strtoll(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || value < low || value > high) return std::nullopt;
  return value;
}

}  // namespace

PushdCommandLine parsePushdCommandLine(const std::vector<std::string>& arguments) {
  PushdOptions options;
  struct NumberOption {
    const char* name;
    int64_t low;
    int64_t high;
    std::function<void(int64_t)> set;
  };
  // The setters hold references to the local `options`, so the table must not outlive this call.
  // Each range has to fit the field its setter casts to: 65535 is the largest uint16_t.
  const NumberOption numbers[] = {
      {"port", 0, 65535, [&](int64_t v) { options.port = static_cast<uint16_t>(v); }},
      {"admin-port", 0, 65535, [&](int64_t v) { options.adminPort = static_cast<uint16_t>(v); }},
      {"max-message-size", 1, 524288, [&](int64_t v) { options.settings.maxMessageSize = v; }},
      {"max-large-message-size", 1, 524288, [&](int64_t v) { options.settings.maxLargeMessageSize = v; }},
      {"max-connections", 1, 4096, [&](int64_t v) { options.settings.maxConnections = static_cast<size_t>(v); }},
      {"max-stored-per-token", 1, 1000000, [&](int64_t v) { options.settings.maxStoredPerToken = v; }},
  };
  std::vector<platform::ProgramOptions::Option> known{{.name = "relay", .takesValue = true},
                                                      {.name = "directory", .takesValue = true}};
  for (const NumberOption& option : numbers) known.push_back({.name = option.name, .takesValue = true});

  const hvx::tools::ToolCommandLine line(arguments, known, pushdUsage());
  if (std::optional<int> status = line.answered()) return {std::nullopt, *status};
  auto refuse = [&line](const std::string& error) { return PushdCommandLine{std::nullopt, line.refuse(error)}; };

  for (const NumberOption& option : numbers) {
    std::optional<std::string> text = line.value(option.name);
    // An option that was not given keeps its default.
    if (!text) continue;
    std::optional<int64_t> parsed = number(*text, option.low, option.high);
    if (!parsed) {
      return refuse(std::string("--") + option.name + " takes a number from " + std::to_string(option.low) + " to " +
                    std::to_string(option.high));
    }
    option.set(*parsed);
  }
  if (std::optional<int> status = line.readState(options)) return {std::nullopt, *status};
  if (std::optional<int> status =
          line.readNonEmpty("relay", &options.relayState, "--relay takes hvx-relayd's state directory")) {
    return {std::nullopt, *status};
  }
  if (std::optional<int> status =
          line.readNonEmpty("directory", &options.directoryState, "--directory takes hvx-directoryd's state directory")) {
    return {std::nullopt, *status};
  }
  // Compared after all numbers are read, so defaults count too: --max-message-size 20000 alone is
  // refused, because the large limit is still 16384.
  if (options.settings.maxMessageSize > options.settings.maxLargeMessageSize) {
    return refuse("--max-message-size is above --max-large-message-size");
  }
  if (std::optional<int> status = line.readAdminOperands(options)) return {std::nullopt, *status};
  return {options, 0};
}

}  // namespace hvx::pushd
