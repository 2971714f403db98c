/*
 * Starts the radio daemon as a child process and scripts it through its admin interface. `start`
 * must succeed first, because it learns the radio socket's path and the admin client is built from
 * what the daemon leaves in its state directory. Power and host state changes are posted as small
 * dictionaries; the queries read the device listing and pick out one entry or one peer's link
 * requirements.
 */
#include "tests/platform/radio/RadiodTestProcess.h"

#include "tools/hvx-radiod/RadiodStateDirectory.h"

namespace hvx::test {

bool RadiodTestProcess::start() {
  // An empty path means there is no temporary directory to hold the state and the log, so nothing
  // is launched.
  if (state_.path().empty()) return false;
  return launch({program_, "--state", stateDirectory().string()}, state_.path() / "hvx-radiod.log",
                [&](const std::vector<std::string>& lines) {
                  for (const std::string& line : lines) {
                    // Only a line that begins with this prefix counts; `rfind` with position 0
                    // tests the start and does not search further along. The addresses are read
                    // from the state directory only once such a line has appeared.
                    if (line.rfind("admin-port=", 0) != 0) continue;
                    const auto addresses = hvx::radiod::RadiodStateDirectory::readAddresses(stateDirectory());
                    if (!addresses) return false;
                    socketPath_ = addresses->radioSocket;
                    return true;
                  }
                  return false;
                });
}

hvx::radiod::RadiodAdminClient RadiodTestProcess::admin() const {
  std::string error;
  std::optional<hvx::radiod::RadiodAdminClient> client =
      hvx::radiod::RadiodAdminClient::forStateDirectory(stateDirectory(), &error);
  // Callers get a client either way and learn of a failure from the reply; the text in `error` is
  // dropped.
  return client ? *client : hvx::radiod::RadiodAdminClient(0, "");
}

bool RadiodTestProcess::setPower(const std::string& device, const std::string& radio, bool on) const {
  return admin().post("/admin/power", {{"device", device}, {"radio", radio}, {"on", on}}).ok();
}

bool RadiodTestProcess::setHostState(const std::string& device, platform::radio::RadioHostState state) const {
  const char* name = state == platform::radio::RadioHostState::asleep ? "asleep" : "awake";
  return admin().post("/admin/host", {{"device", device}, {"state", name}}).ok();
}

std::optional<hvx::ValueDictionary> RadiodTestProcess::device(const std::string& identifier) const {
  const auto reply = admin().get("/admin/devices");
  const hvx::Value* devices = reply.body.find("devices");
  // A failed request, a malformed listing and an unknown device all give none, so a caller cannot
  // tell them apart.
  if (!reply.ok() || !devices || !devices->arrayValue()) return std::nullopt;
  for (const hvx::Value& entry : *devices->arrayValue()) {
    // The entry is returned as a copy because `devices` points into `reply`, which ends with this
    // call.
    if (entry.get<std::string>("identifier") == identifier && entry.dictionaryValue()) return *entry.dictionaryValue();
  }
  return std::nullopt;
}

std::optional<platform::radio::PipeLinkRequirements> RadiodTestProcess::linkRequirements(const std::string& identifier,
                                                                                        const std::string& peer) const {
  const std::optional<hvx::ValueDictionary> entry = device(identifier);
  const hvx::Value* list = entry ? entry->find("linkRequirements") : nullptr;
  if (!list || !list->arrayValue()) return std::nullopt;
  for (const hvx::Value& requirement : *list->arrayValue()) {
    if (requirement.get<std::string>("peer") != peer) continue;
    platform::radio::PipeLinkRequirements found;
    found.peer = peer;
    // A missing number becomes -1 and, once cast, 4294967295, so it cannot pass for a requirement
    // of 0. The two byte rates below work the same way.
    found.packetsPerSecond = static_cast<uint32_t>(requirement.get<int64_t>("packetsPerSecond").value_or(-1));
    found.inputBytesPerSecond = static_cast<uint32_t>(requirement.get<int64_t>("inputBytesPerSecond").value_or(-1));
    found.outputBytesPerSecond = static_cast<uint32_t>(requirement.get<int64_t>("outputBytesPerSecond").value_or(-1));
    return found;
  }
  return std::nullopt;
}

}  // namespace hvx::test
