#include "tools/hvx-directoryd/DirectoryAdminCommand.h"

#include <cstdlib>

#include "tools/common/AdminCommandOutput.h"
#include "tools/common/AdminProtocol.h"
#include "tools/hvx-directoryd/DirectoryAdminClient.h"
#include "tools/hvx-directoryd/DirectoryUsage.h"

namespace hvx::directoryd {
namespace {

int usage(const std::string& reason) { return platform::refuseCommandLine(directoryUsage(), "admin: " + reason); }

std::optional<hvx::ValueDictionary> readDictionary(const std::string& name, std::string* error) {
  std::optional<std::string> text = hvx::tools::readAdminInput(name);
  if (!text) {
    *error = name + ": cannot be read";
    return std::nullopt;
  }
  return hvx::tools::AdminProtocol::decode(*text, error);
}

}  // namespace

int runAdminCommand(const DirectoryOptions& options) {
  const std::vector<std::string>& a = options.adminArguments;
  const std::string& command = a[0];
  std::string error;
  std::optional<DirectoryAdminClient> client = DirectoryAdminClient::forStateDirectory(options.state, &error);
  if (!client) return hvx::tools::failAdminCommand("hvx-directoryd", error);
  // Commands without arguments that read one thing.
  const std::pair<const char*, const char*> reads[] = {
      {"status", "/admin/status"},     {"accounts", "/admin/accounts"}, {"registrations", "/admin/registrations"},
      {"vetting", "/admin/vetting"},   {"faults", "/admin/faults"},
  };
  // Commands that post the dictionary of a file (or "-").
  const std::pair<const char*, const char*> posts[] = {
      {"add-device", "/admin/devices"}, {"fault", "/admin/faults"}, {"bag-keys", "/admin/bag"},
  };
  DirectoryAdminClient::Reply reply;
  bool known = false;
  for (const auto& [name, path] : reads) {
    if (command == name && a.size() == 1) {
      reply = client->get(path);
      known = true;
    }
  }
  for (const auto& [name, path] : posts) {
    if (command == name && a.size() == 2) {
      std::optional<hvx::ValueDictionary> body = readDictionary(a[1], &error);
      if (!body) return usage(error);
      reply = client->post(path, *body);
      known = true;
    }
  }
  if (known) {
  } else if (command == "requests" && a.size() <= 2) {
    reply = client->get(a.size() == 2 ? "/admin/requests?since=" + a[1] : "/admin/requests");
  } else if (command == "bag" && a.size() == 2 && (a[1] == "0" || a[1] == "1")) {
    reply = client->get("/bag/" + a[1]);
  } else if (command == "add-account" && a.size() == 3) {
    reply = client->post("/admin/accounts", {{"login", a[1]}, {"password", a[2]}});
  } else if (command == "add-handle" && a.size() == 3) {
    reply = client->post("/admin/handles", {{"profile-id", a[1]}, {"uri", a[2]}});
  } else if (command == "clear-faults" && a.size() == 1) {
    reply = client->post("/admin/faults/clear", {});
  } else if (command == "attachments" && a.size() <= 2 && (a.size() == 1 || a[1] == "refuse" || a[1] == "accept")) {
    hvx::ValueDictionary body;
    if (a.size() == 2) body.set("refuse-uploads", a[1] == "refuse");
    reply = client->post("/admin/attachments", body);
  } else if (command == "release" && a.size() == 1) {
    reply = client->post("/admin/release", {});
  } else if (command == "push-reregister" && a.size() >= 2 && a.size() <= 4) {
    char* end = nullptr;
    const long long action = std::strtoll(a[1].c_str(), &end, 10);
    if (a[1].empty() || *end != '\0') return usage("push-reregister takes an integer action");
    hvx::ValueDictionary body{{"action", static_cast<int64_t>(action)}};
    if (a.size() >= 3 && !a[2].empty()) body.set("user-id", a[2]);
    if (a.size() == 4 && !a[3].empty()) body.set("service", a[3]);
    reply = client->post("/admin/pushes/reregister", body);
  } else if (command == "push-reload-bag" && a.size() <= 2) {
    hvx::ValueDictionary body;
    if (a.size() == 2 && !a[1].empty()) body.set("service", a[1]);
    reply = client->post("/admin/pushes/reload-bag", body);
  } else {
    return usage("unknown command or wrong arguments: " + command);
  }
  return hvx::tools::printAdminReply("hvx-directoryd", reply);
}

}  // namespace hvx::directoryd
