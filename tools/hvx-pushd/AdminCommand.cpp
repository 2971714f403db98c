#include "tools/hvx-pushd/AdminCommand.h"

#include "tools/common/AdminCommandOutput.h"
#include "tools/common/AdminProtocol.h"
#include "tools/hvx-pushd/AdminClient.h"
#include "tools/hvx-pushd/PushdUsage.h"

namespace hvx::pushd {
namespace {

using hvx::tools::AdminProtocol;

// Its return value is the exit status for a refused command line, so callers return it directly.
int usage(const std::string& reason) { return platform::refuseCommandLine(pushdUsage(), "admin: " + reason); }

// The fault options after `fault TOKEN`; none with a reason.
std::optional<hvx::ValueDictionary> faultOptions(const std::vector<std::string>& arguments, std::string* error) {
  // Needs at least two arguments, which the caller checks: index 0 is the command, index 1 the
  // token, and options begin at 2.
  hvx::ValueDictionary body{{"token", arguments[1]}};
  for (size_t i = 2; i < arguments.size(); ++i) {
    const std::string& option = arguments[i];
    // The value must follow the option. When "--code" is the last argument this test fails, and
    // the option ends in the unknown-option branch.
    if (option == "--code" && i + 1 < arguments.size()) {
      char* end = nullptr;
      const long long code = std::strtoll(arguments[++i].c_str(), &end, 10);
      // Both tests are needed: "12x" stops the conversion at the "x", while an empty string leaves
      // end on the terminator and would pass as 0. The index was already advanced, so it names the
      // value here and the loop goes on behind it.
      if (*end != '\0' || arguments[i].empty()) {
        *error = "--code takes an integer";
        return std::nullopt;
      }
      body.set("responseCode", static_cast<int64_t>(code));
    } else if (option == "--withhold-acceptance") {
      body.set("withholdAcceptance", true);
    } else if (option == "--withhold-response") {
      body.set("withholdResponse", true);
    } else if (option == "--drop-connection") {
      body.set("dropConnection", true);
    } else if (option == "--refuse-connect") {
      body.set("refuseConnect", true);
    } else if (option == "--tunnel-code" && i + 1 < arguments.size()) {
      // Parsed like "--code": the entire argument has to be a number.
      char* end = nullptr;
      const long long code = std::strtoll(arguments[++i].c_str(), &end, 10);
      if (*end != '\0' || arguments[i].empty()) {
        *error = "--tunnel-code takes an integer";
        return std::nullopt;
      }
      body.set("tunnelResultCode", static_cast<int64_t>(code));
    } else if (option == "--withhold-tunnel") {
      body.set("withholdTunnel", true);
    } else if (option == "--relay-status" && i + 1 < arguments.size()) {
      char* end = nullptr;
      const long long code = std::strtoll(arguments[++i].c_str(), &end, 10);
      if (*end != '\0' || arguments[i].empty()) {
        *error = "--relay-status takes an integer";
        return std::nullopt;
      }
      body.set("relayStatus", static_cast<int64_t>(code));
    } else if (option == "--relay-withhold") {
      // Flags take no value and only add a true key; an option not given leaves its key out of the
      // body altogether.
      body.set("relayWithholdResponse", true);
    } else if (option == "--relay-duplicate") {
      body.set("relayDuplicateResponse", true);
    } else if (option == "--relay-without-qal") {
      body.set("relayWithoutStatusList", true);
    } else if (option == "--invitation-code" && i + 1 < arguments.size()) {
      char* end = nullptr;
      const long long code = std::strtoll(arguments[++i].c_str(), &end, 10);
      if (*end != '\0' || arguments[i].empty()) {
        *error = "--invitation-code takes an integer";
        return std::nullopt;
      }
      body.set("invitationResultCode", static_cast<int64_t>(code));
    } else if (option == "--invitation-no-peers") {
      body.set("invitationNoPeers", true);
    } else {
      *error = "unknown fault option " + option;
      return std::nullopt;
    }
  }
  return body;
}

}  // namespace

int runAdminCommand(const PushdOptions& options) {
  const std::vector<std::string>& a = options.adminArguments;
  const std::string& command = a[0];
  std::string error;
  std::optional<AdminClient> client = AdminClient::forStateDirectory(options.state, &error);
  if (!client) return hvx::tools::failAdminCommand("hvx-pushd", error);
  AdminClient::Reply reply;
  if (command == "status" || command == "devices" || command == "faults") {
    if (a.size() != 1) return usage(command + " takes no argument");
    reply = client->get("/admin/" + command);
  } else if (command == "register-token" && a.size() == 1) {
    reply = client->post("/admin/tokens", {});
  } else if (command == "stored" && a.size() <= 2) {
    reply = client->get(a.size() == 2 ? "/admin/stored?token=" + a[1] : "/admin/stored");
  } else if (command == "frames" && a.size() <= 2) {
    reply = client->get(a.size() == 2 ? "/admin/frames?since=" + a[1] : "/admin/frames");
  } else if (command == "push" && (a.size() == 3 || a.size() == 4)) {
    hvx::ValueDictionary message;
    if (a.size() == 4) {
      std::optional<std::string> text = hvx::tools::readAdminInput(a[3]);
      std::optional<hvx::ValueDictionary> read = text ? AdminProtocol::decode(*text, &error) : std::nullopt;
      if (!read) return usage(a[3] + ": " + (text ? error : "cannot be read"));
      message = *read;
    }
    reply = client->post("/admin/push", {{"token", a[1]}, {"topic", a[2]}, {"message", message}});
  } else if (command == "fault" && a.size() >= 2) {
    std::optional<hvx::ValueDictionary> body = faultOptions(a, &error);
    if (!body) return usage(error);
    reply = client->post("/admin/faults", *body);
  } else if (command == "disconnect" && a.size() == 2) {
    reply = client->post("/admin/disconnect", {{"token", a[1]}});
  } else {
    return usage("unknown command or wrong arguments: " + command);
  }
  return hvx::tools::printAdminReply("hvx-pushd", reply);
}

}  // namespace hvx::pushd
