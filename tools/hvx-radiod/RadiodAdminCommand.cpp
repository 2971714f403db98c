/*
 * Turns the words after `admin` into one HTTP request for the running server.
 * runRadiodAdminCommand matches the command word, the argument count and any fixed words, then
 * fills an AdminCall with a path and, for commands that change something, a body with the keys the
 * server's routes read. Input refused on the way ends in usage(), before anything is sent.
 */
#include "tools/hvx-radiod/RadiodAdminCommand.h"

#include <cerrno>
#include <cstdlib>

#include "tools/common/AdminCommandOutput.h"
#include "tools/hvx-radiod/RadiodAdminClient.h"
#include "tools/hvx-radiod/RadiodUsage.h"

namespace hvx::radiod {
namespace {

int usage(const std::string& reason) { return platform::refuseCommandLine(radiodUsage(), "admin: " + reason); }

// A decimal count; `base` 0 also takes 0x... (the mask).
std::optional<int64_t> count(const std::string& text, int64_t high, int base = 10) {
  // strtoll leaves `end` at the terminator for an empty text, so without this line "" would pass
  // as 0.
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  const long long value = std::strtoll(text.c_str(), &end, base);
  // errno catches overflow, which strtoll otherwise shows only by clamping, and *end catches
  // trailing characters. In base 10, "0x10" stops at the x and is refused; in base 0 it gives 16,
  // and "010" gives 8.
  if (errno != 0 || *end != '\0' || value < 0 || value > high) return std::nullopt;
  return value;
}

std::optional<double> probability(const std::string& text) {
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  // The range is tested in negated form so that NaN, which strtod can return and which fails both
  // comparisons, is refused too.
  if (*end != '\0' || !(value >= 0 && value <= 1)) return std::nullopt;
  return value;
}

// The body of `fault FROM TO [options]`; none with a reason.
std::optional<hvx::ValueDictionary> faultBody(const std::vector<std::string>& a, std::string* error) {
  // The caller must have checked that there are at least three words; options start at index 3.
  hvx::ValueDictionary body{{"from", a[1]}, {"to", a[2]}};
  struct CountOption {
    const char* option;
    const char* key;
    int64_t high;
  };
  static constexpr CountOption kCounts[] = {{"--drop", "drop", 1000000000},
                                            {"--corrupt", "corrupt", 1000000000},
                                            {"--corrupt-bytes", "corruptBytes", 1000000000000},
                                            {"--mask", "corruptMask", 255},
                                            {"--slow", "slow", 1000000000},
                                            {"--refuse-connects", "refuseConnects", 1000000000}};
  for (size_t i = 3; i < a.size(); ++i) {
    const std::string& option = a[i];
    if (i + 1 >= a.size()) {
      *error = option + " needs a value";
      return std::nullopt;
    }
    // Steps over the value so that the loop's own increment lands on the next option. In `fault A
    // B --drop 3 --slow 5`, i goes from 3 to 4 here and then to 5.
    const std::string& value = a[++i];
    if (option == "--drop-rate" || option == "--corrupt-rate") {
      std::optional<double> p = probability(value);
      if (!p) {
        *error = option + " takes a probability from 0 to 1";
        return std::nullopt;
      }
      body.set(option == "--drop-rate" ? "dropRate" : "corruptRate", *p);
      continue;
    }
    const CountOption* known = nullptr;
    for (const CountOption& c : kCounts) known = option == c.option ? &c : known;
    if (!known) {
      *error = "unknown fault option " + option;
      return std::nullopt;
    }
    const bool mask = known->key == std::string("corruptMask");
    std::optional<int64_t> n = count(value, known->high, mask ? 0 : 10);
    // count() accepts 0, which the mask does not allow, so that case is refused separately.
    if (!n || (mask && *n == 0)) {
      *error = option + " takes a number" + (mask ? " from 1 to 255" : "");
      return std::nullopt;
    }
    body.set(known->key, *n);
  }
  return body;
}

}  // namespace

int runRadiodAdminCommand(const RadiodOptions& options) {
  // Must hold at least the command word, since a[0] is read without a check.
  const std::vector<std::string>& a = options.adminArguments;
  const std::string& command = a[0];
  std::string error;
  hvx::tools::AdminCall call;
  if (command == "status" || command == "devices" || command == "faults") {
    // Tested inside the branch so that a surplus word gets this message and not the general one at
    // the end.
    if (a.size() != 1) return usage(command + " takes no argument");
    call.path = "/admin/" + command;
  } else if (command == "fault" && a.size() >= 3) {
    call.body = faultBody(a, &error);
    if (!call.body) return usage(error);
    call.path = "/admin/faults";
  } else if (command == "disconnect" && a.size() == 3) {
    call.body = hvx::ValueDictionary{{"a", a[1]}, {"b", a[2]}};
    call.path = "/admin/disconnect";
  } else if (command == "power" && a.size() == 4 && (a[2] == "le" || a[2] == "classic" || a[2] == "all") &&
             (a[3] == "on" || a[3] == "off")) {
    // `on` is sent as a boolean, not as the typed word, because the server reads it with
    // boolValue().
    call.body = hvx::ValueDictionary{{"device", a[1]}, {"radio", a[2]}, {"on", a[3] == "on"}};
    call.path = "/admin/power";
  } else if (command == "host" && a.size() == 3 && (a[2] == "awake" || a[2] == "asleep")) {
    call.body = hvx::ValueDictionary{{"device", a[1]}, {"state", a[2]}};
    call.path = "/admin/host";
  } else {
    return usage("unknown command or wrong arguments: " + command);
  }
  return hvx::tools::sendAdminCall<RadiodAdminClient>(options.state, call);
}

}  // namespace hvx::radiod
