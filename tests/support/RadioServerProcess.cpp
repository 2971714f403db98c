/*
 * Runs hvx-radiod as a child process and turns test calls into requests to its admin interface.
 * start() has to succeed first: it launches the program on the temporary state directory and
 * records the radio socket's path. Each later call builds an admin client from that directory,
 * sends one request and reduces the reply to a plain value or a bool.
 */
#include "tests/support/RadioServerProcess.h"

#include "tools/hvx-radiod/RadiodStateDirectory.h"

namespace hvx::test {

RadioServerProcess::RadioServerProcess(std::string program, std::vector<std::string> arguments)
    : program_(std::move(program)), arguments_(std::move(arguments)), state_("hvx-radiod") {}

bool RadioServerProcess::start() {
  if (state_.path().empty()) return false;
  std::vector<std::string> all{program_, "--state", stateDirectory().string()};
  all.insert(all.end(), arguments_.begin(), arguments_.end());
  return launch(all, state_.path() / "hvx-radiod.log", [&](const std::vector<std::string>& lines) {
    // The socket path comes from the state directory, while the output line only signals progress.
    // Both must be there before the start counts as done, and until then socketPath_ stays unset.
    std::optional<hvx::radiod::RadiodStateDirectory::Addresses> addresses =
        hvx::radiod::RadiodStateDirectory::readAddresses(stateDirectory());
    for (const std::string& line : lines) {
      if (line.rfind("admin-port=", 0) == 0 && addresses) {
        socketPath_ = addresses->radioSocket;
        return true;
      }
    }
    return false;
  });
}

// Falls back to a client made from 0 and an empty string when the state directory yields none, so
// callers need not handle an optional; the error text is dropped.
hvx::radiod::RadiodAdminClient RadioServerProcess::admin() const {
  std::string error;
  std::optional<hvx::radiod::RadiodAdminClient> client =
      hvx::radiod::RadiodAdminClient::forStateDirectory(stateDirectory(), &error);
  return client ? *client : hvx::radiod::RadiodAdminClient(0, "");
}

// A reply without a `devices` array gives an empty array, so a failed request looks the same as a
// server with no devices.
hvx::Value::Array RadioServerProcess::devices() const {
  hvx::radiod::RadiodAdminClient::Reply reply = admin().get("/admin/devices");
  const hvx::Value* devices = reply.body.find("devices");
  return devices && devices->arrayValue() ? *devices->arrayValue() : hvx::Value::Array();
}

// The comparison is exact, including case, and the first match is returned.
hvx::ValueDictionary RadioServerProcess::device(const std::string& identifier) const {
  for (const hvx::Value& entry : devices()) {
    if (entry.get<std::string>("identifier") == identifier && entry.dictionaryValue()) return *entry.dictionaryValue();
  }
  return {};
}

bool RadioServerProcess::setFaults(const std::string& from, const std::string& to, hvx::ValueDictionary faults) const {
  faults.set("from", from);
  faults.set("to", to);
  return admin().post("/admin/faults", faults).ok();
}

bool RadioServerProcess::disconnect(const std::string& a, const std::string& b) const {
  return admin().post("/admin/disconnect", {{"a", a}, {"b", b}}).ok();
}

bool RadioServerProcess::power(const std::string& device, const std::string& radio, bool on) const {
  return admin().post("/admin/power", {{"device", device}, {"radio", radio}, {"on", on}}).ok();
}

bool RadioServerProcess::hostState(const std::string& device, const std::string& state) const {
  return admin().post("/admin/host", {{"device", device}, {"state", state}}).ok();
}

}  // namespace hvx::test
