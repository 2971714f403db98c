#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/value/Value.h"
#include "tests/support/ServerProcess.h"
#include "tests/support/TemporaryDirectory.h"
#include "tools/hvx-directoryd/DirectoryAdminClient.h"

namespace hvx::test {

// A started hvx-directoryd with its state in a temporary directory of its own, driven through
// its admin interface. Restarting keeps the state directory and the port.
class DirectoryServerProcess : public ServerProcess {
 public:
  // `program` is the hvx-directoryd to run; `arguments` go after --state DIR.
  explicit DirectoryServerProcess(std::string program, std::vector<std::string> arguments = {});

  // Starts the server and waits for its port. False when it did not come up.
  bool start();
  // Starts it again (after kill9 or terminate) on the same state and port.
  bool restart();

  uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>/<path>".
  std::string url(const std::string& path) const;
  std::filesystem::path stateDirectory() const { return state_.path() / "state"; }

  // The served bag of `type` (0 or 1); none when it does not come.
  std::optional<hvx::ValueDictionary> bag(int64_t type = 0) const;
  // Puts `keys` into the served bag of `type`.
  bool addBagKeys(const hvx::ValueDictionary& keys, int64_t type = 0) const;
  // Writes `root`/conf/server-bag.plist (and server-bag-messaging.plist) from the served bags,
  // after putting `extraKeys` into bag 0, for a daemon of that root.
  bool writeRootConfiguration(const std::filesystem::path& root, const hvx::ValueDictionary& extraKeys = {}) const;

  // ---- the admin interface ----
  hvx::directoryd::DirectoryAdminClient admin() const;
  // The server's clock (seconds since 2001-01-01), for a test engine's wall clock: the server
  // refuses nonces far from its own time.
  std::optional<double> serverTime() const;
  struct Account {
    std::string profileID;
    std::string authToken;
    std::string selfHandle;
  };
  std::optional<Account> addAccount(const std::string& login, const std::string& password) const;
  // A fake device (see the admin interface); its session token in hexadecimal, none when refused.
  std::optional<std::string> addDevice(const hvx::ValueDictionary& device) const;
  bool setFault(const hvx::ValueDictionary& fault) const;
  bool clearFaults() const;
  // Answers every held request; how many were held.
  int64_t releaseHeld() const;
  // The decoded requests received after `since`.
  hvx::Value::Array requests(uint64_t since = 0) const;
  hvx::Value::Array registrations() const;
  hvx::Value::Array vettingTokens() const;

 private:
  std::string program_;
  std::vector<std::string> arguments_;
  TemporaryDirectory state_{"hvx-directoryd"};
  uint16_t port_ = 0;
};

}  // namespace hvx::test
