/*
 * Turns the command line into options to run with, or into the exit status of a line already
 * answered. The standard options are handled first, so they work without --state. Then the values
 * are checked, and last the operands decide between serving and sending an admin command.
 */
#include "tools/hvx-radiod/RadiodOptions.h"

#include <cerrno>
#include <cstdlib>

#include "platform/cli/ProgramOptions.h"
#include "platform/cli/ProgramUsage.h"
#include "tools/hvx-radiod/RadiodUsage.h"

namespace hvx::radiod {
namespace {

std::optional<uint64_t> unsignedNumber(const std::string& text, uint64_t high) {
  // strtoull accepts a leading minus and wraps the result, so "-1" would read as
  // 18446744073709551615 with no error.
  if (text.empty() || text[0] == '-' || text[0] == '+') return std::nullopt;
  char* end = nullptr;
  errno = 0;
  const unsigned long long value = std::strtoull(text.c_str(), &end, 10);
  // For the seed, `high` is the type's own maximum and value > high can't be true, so errno alone
  // catches a number that is too large.
  if (errno != 0 || *end != '\0' || value > high) return std::nullopt;
  return value;
}

}  // namespace

RadiodCommandLine parseRadiodCommandLine(const std::vector<std::string>& arguments) {
  RadiodOptions options;
  const std::vector<platform::ProgramOptions::Option> known{{.name = "state", .takesValue = true},
                                                            {.name = "admin-port", .takesValue = true},
                                                            {.name = "seed", .takesValue = true}};
  const platform::ProgramUsage& usage = radiodUsage();
  const platform::ProgramOptions line = platform::ProgramOptions::parse(arguments, known, /*takesOperands=*/true);
  if (std::optional<int> status = platform::answerStandardOptions(line, usage)) return {std::nullopt, *status};
  auto refuse = [&usage](const std::string& error) {
    return RadiodCommandLine{std::nullopt, platform::refuseCommandLine(usage, error)};
  };

  if (std::optional<std::string> text = line.value("admin-port")) {
    std::optional<uint64_t> port = unsignedNumber(*text, 65535);
    if (!port) return refuse("--admin-port takes a number from 0 to 65535");
    options.adminPort = static_cast<uint16_t>(*port);
  }
  if (std::optional<std::string> text = line.value("seed")) {
    std::optional<uint64_t> seed = unsignedNumber(*text, UINT64_MAX);
    if (!seed) return refuse("--seed takes an unsigned number");
    options.seed = *seed;
  }
  options.state = line.value("state").value_or("");
  if (options.state.empty()) return refuse("--state DIR is required");
  // Without operands the mode keeps its default, serve.
  if (!line.operands.empty()) {
    if (line.operands[0] != "admin") return refuse("unexpected argument " + line.operands[0]);
    if (line.operands.size() < 2) return refuse("admin needs a command");
    options.mode = RadiodOptions::Mode::admin;
    // Drops the word "admin": `admin power X le on` leaves power, X, le, on. The size check above
    // ensures at least one word, which runRadiodAdminCommand relies on when it reads the first.
    options.adminArguments.assign(line.operands.begin() + 1, line.operands.end());
  }
  return {options, 0};
}

}  // namespace hvx::radiod
