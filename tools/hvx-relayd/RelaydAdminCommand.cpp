/*
 * Turns the words after "admin" into one HTTP call and sends it. The command word and the argument
 * count pick the path and whether there is a body; fault options go through a table that maps each
 * to its body key. Mistakes found here end in the usage refusal before anything is sent.
 */
#include "tools/hvx-relayd/RelaydAdminCommand.h"

#include <cerrno>
#include <cstdlib>

#include "tools/common/AdminCommandOutput.h"
#include "tools/hvx-relayd/RelaydAdminClient.h"
#include "tools/hvx-relayd/RelaydUsage.h"

namespace hvx::relayd {
namespace {

int relaydAdminUsage(const std::string& reason) {
  return platform::refuseCommandLine(relaydUsage(), "admin: " + reason);
}

// Decimal only: "0x2103" stops at the x and is refused, so that type has to be typed as 8451.
// Negative and overflowing numbers give none as well.
std::optional<int64_t> relaydAdminCount(const std::string& text) {
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  // strtoll sets errno on overflow but does not clear it on success, so a stale value would refuse
  // a good number.
  errno = 0;
  const long long value = std::strtoll(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || value < 0) return std::nullopt;
  return value;
}

// The body of `fault SESSION [options]`; none with a reason. The server checks the ranges.
std::optional<hvx::ValueDictionary> relaydFaultBody(const std::vector<std::string>& a, std::string* error) {
  hvx::ValueDictionary body{{"session", a[1]}};
  struct CountOption {
    const char* option;
    const char* key;
  };
  static constexpr CountOption kCounts[] = {{"--drop", "drop"},
                                            {"--delay", "delay"},
                                            {"--duplicate", "duplicate"},
                                            {"--wrong-digest", "wrongDigest"},
                                            {"--error", "errorCode"},
                                            {"--without-internal-id", "withoutInternalID"},
                                            {"--trexa-answer", "trexaAnswer"}};
  for (size_t i = 2; i < a.size(); ++i) {
    if (a[i] == "--silence") {
      body.set("silence", true);
      continue;
    }
    const CountOption* known = nullptr;
    for (const CountOption& c : kCounts) known = a[i] == c.option ? &c : known;
    if (!known) {
      *error = "unknown fault option " + a[i];
      return std::nullopt;
    }
    // The bound is tested first, so an option standing last, with no value behind it, is refused
    // instead of read past the end.
    std::optional<int64_t> n = i + 1 < a.size() ? relaydAdminCount(a[i + 1]) : std::nullopt;
    if (!n) {
      *error = a[i] + " takes a number";
      return std::nullopt;
    }
    body.set(known->key, *n);
    // Steps over the value: after "--drop 3" the loop goes on with the word behind the 3.
    ++i;
  }
  return body;
}

}  // namespace

int runRelaydAdminCommand(const RelaydOptions& options) {
  const std::vector<std::string>& a = options.adminArguments;
  // Needs at least one argument, which the caller must ensure.
  const std::string& command = a[0];
  std::string error;
  hvx::tools::AdminCall call;
  if (command == "status" || command == "sessions") {
    if (a.size() != 1) return relaydAdminUsage(command + " takes no argument");
    call.path = "/admin/" + command;
  } else if (command == "session" && (a.size() == 1 || a.size() == 2)) {
    // Without an ID the body is an empty dictionary, which still differs from the unset body of
    // status and sessions.
    call.body = hvx::ValueDictionary{};
    if (a.size() == 2) call.body->set("id", a[1]);
    call.path = "/admin/sessions";
  } else if (command == "turn-session" && a.size() == 1) {
    call.body = hvx::ValueDictionary{};
    call.path = "/admin/turn-sessions";
  } else if (command == "realloc" && a.size() == 2) {
    call.body = hvx::ValueDictionary{{"session", a[1]}};
    call.path = "/admin/realloc";
  } else if (command == "fault" && a.size() >= 2) {
    call.body = relaydFaultBody(a, &error);
    if (!call.body) return relaydAdminUsage(error);
    call.path = "/admin/faults";
  } else {
    return relaydAdminUsage("unknown command or wrong arguments: " + command);
  }
  return hvx::tools::sendAdminCall<RelaydAdminClient>(options.state, call);
}

}  // namespace hvx::relayd
