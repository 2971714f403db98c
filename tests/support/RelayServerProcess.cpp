/*
 * Runs hvx-relayd as a child process and gives tests typed access to its sessions through the
 * admin interface. start() launches it on the temporary state directory and stores the ports it
 * reports there; the other calls depend on that directory to find the server. Queries go through
 * session(), which fetches the whole list and picks one entry, so each counter read is a fresh
 * request.
 */
#include "tests/support/RelayServerProcess.h"

namespace hvx::test {

RelayServerProcess::RelayServerProcess(std::string program, std::vector<std::string> arguments)
    : program_(std::move(program)), arguments_(std::move(arguments)), state_("hvx-relayd") {}

bool RelayServerProcess::start() {
  if (state_.path().empty()) return false;
  std::vector<std::string> all{program_, "--state", stateDirectory().string()};
  all.insert(all.end(), arguments_.begin(), arguments_.end());
  return launch(all, state_.path() / "hvx-relayd.log", [&](const std::vector<std::string>& lines) {
    for (const std::string& line : lines) {
      if (line.rfind("admin-port=", 0) != 0) continue;
      // The ports file is read only once the admin-port line has appeared. If it cannot be read
      // yet, this check answers false and ports_ is left alone.
      std::optional<hvx::relayd::RelaydStateDirectory::Ports> ports =
          hvx::relayd::RelaydStateDirectory::readPorts(stateDirectory());
      if (!ports) return false;
      ports_ = *ports;
      return true;
    }
    return false;
  });
}

// Made anew on each call from the state directory. When that fails, the result is a client built
// from 0 and an empty string instead of an error.
hvx::relayd::RelaydAdminClient RelayServerProcess::admin() const {
  std::string error;
  std::optional<hvx::relayd::RelaydAdminClient> client =
      hvx::relayd::RelaydAdminClient::forStateDirectory(stateDirectory(), &error);
  return client ? *client : hvx::relayd::RelaydAdminClient(0, "");
}

std::optional<RelayServerProcess::Session> RelayServerProcess::makeSession(const std::string& id) const {
  hvx::ValueDictionary body;
  // An empty id is left out of the request, so the session's id has to be taken from the reply.
  if (!id.empty()) body.set("id", id);
  hvx::relayd::RelaydAdminClient::Reply reply = admin().post("/admin/sessions", body);
  const hvx::Value* idValue = reply.body.find("id");
  const hvx::Value* tokenValue = reply.body.find("token");
  const hvx::Value* keyValue = reply.body.find("key");
  const std::string* madeID = idValue ? idValue->stringValue() : nullptr;
  const hvx::Data* token = tokenValue ? tokenValue->dataValue() : nullptr;
  const hvx::Data* key = keyValue ? keyValue->dataValue() : nullptr;
  // All three values must be present with the right type, so a Session that is returned is never
  // half filled.
  if (!reply.ok() || !madeID || !token || !key) return std::nullopt;
  return Session{*madeID, *token, *key};
}

// Gives an empty dictionary both for an unknown id and for a reply without a session list.
hvx::ValueDictionary RelayServerProcess::session(const std::string& id) const {
  hvx::relayd::RelaydAdminClient::Reply reply = admin().get("/admin/sessions");
  const hvx::Value* sessions = reply.body.find("sessions");
  if (!sessions || !sessions->arrayValue()) return {};
  for (const hvx::Value& entry : *sessions->arrayValue()) {
    const hvx::ValueDictionary* dictionary = entry.dictionaryValue();
    const hvx::Value* entryID = dictionary ? dictionary->find("id") : nullptr;
    if (entryID && entryID->stringValue() && *entryID->stringValue() == id) return *dictionary;
  }
  return {};
}

// -1 means that the session or the counter was not found or is not an integer, which keeps it
// apart from a real count of 0.
int64_t RelayServerProcess::sessionCounter(const std::string& id, const std::string& name) const {
  // The local copy must outlive the pointers below, which point into it.
  const hvx::ValueDictionary entry = session(id);
  const hvx::Value* counters = entry.find("counters");
  const hvx::Value* value = counters && counters->dictionaryValue() ? counters->dictionaryValue()->find(name) : nullptr;
  return value && value->int64Value() ? *value->int64Value() : -1;
}

// An empty allocation list gives 0, while a missing session or list gives -1.
int64_t RelayServerProcess::sessionAllocationCount(const std::string& id) const {
  const hvx::ValueDictionary entry = session(id);
  const hvx::Value* allocations = entry.find("allocations");
  return allocations && allocations->arrayValue() ? static_cast<int64_t>(allocations->arrayValue()->size()) : -1;
}

// The session id travels in the same dictionary as the faults, under the key `session`.
bool RelayServerProcess::setFaults(const std::string& id, hvx::ValueDictionary faults) const {
  faults.set("session", id);
  return admin().post("/admin/faults", faults).ok();
}

// Returns how many moves the server lists. A refused request also gives 0, so 0 alone does not
// show that the session had nothing to move.
size_t RelayServerProcess::realloc(const std::string& id) const {
  hvx::relayd::RelaydAdminClient::Reply reply = admin().post("/admin/realloc", {{"session", id}});
  const hvx::Value* moves = reply.ok() ? reply.body.find("moves") : nullptr;
  return moves && moves->arrayValue() ? moves->arrayValue()->size() : 0;
}

}  // namespace hvx::test
