#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/value/Value.h"
#include "tests/support/ServerProcess.h"
#include "tests/support/TemporaryDirectory.h"
#include "tools/hvx-relayd/RelaydAdminClient.h"
#include "tools/hvx-relayd/RelaydStateDirectory.h"

namespace hvx::test {

// A started hvx-relayd with its state in a temporary directory of its own, driven through its
// admin interface; raw clients (RelayTestClient) or a daemon's global link reach its ports.
class RelayServerProcess : public ServerProcess {
 public:
  // `program` is the hvx-relayd to run; `arguments` go after --state DIR.
  explicit RelayServerProcess(std::string program, std::vector<std::string> arguments = {});

  // Starts the server and waits for its ports. False when it did not come up.
  bool start();

  std::filesystem::path stateDirectory() const { return state_.path() / "state"; }
  const hvx::relayd::RelaydStateDirectory::Ports& ports() const { return ports_; }

  // ---- the admin interface ----
  hvx::relayd::RelaydAdminClient admin() const;
  // A new relay session (random values for the empty ones); its ID, token and key.
  struct Session {
    std::string id;
    hvx::Data token;
    hvx::Data key;
  };
  std::optional<Session> makeSession(const std::string& id = {}) const;
  // The entry of one session in admin's `sessions`; empty when absent.
  hvx::ValueDictionary session(const std::string& id) const;
  // The session's counter `name` as admin lists it; -1 when it lists no such counter.
  int64_t sessionCounter(const std::string& id, const std::string& name) const;
  // How many allocations admin lists for the session; -1 when it lists none.
  int64_t sessionAllocationCount(const std::string& id) const;
  // POST /admin/faults for the session with `faults`; true on 200.
  bool setFaults(const std::string& id, hvx::ValueDictionary faults) const;
  // POST /admin/realloc for the session: the number of allocations announced as moving.
  size_t realloc(const std::string& id) const;

 private:
  std::string program_;
  std::vector<std::string> arguments_;
  TemporaryDirectory state_;
  hvx::relayd::RelaydStateDirectory::Ports ports_;
};

}  // namespace hvx::test
