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
#include "tools/hvx-pushd/AdminClient.h"

namespace hvx::test {

// A started hvx-pushd with its state in a temporary directory of its own, driven through its
// admin interface. Restarting keeps the state directory.
class PushServerProcess : public ServerProcess {
 public:
  // `program` is the hvx-pushd to run; `arguments` go after --state DIR, a directory made in
  // `stateParent`.
  explicit PushServerProcess(std::string program, std::vector<std::string> arguments = {},
                             const char* stateParent = "/tmp");

  // Starts the server and waits for its ports. False when it did not come up.
  bool start();
  // Starts it again (after kill9 or terminate) on the state and the ports it had, so that a
  // daemon's conf/push-server.plist still names it.
  bool restartOnSamePorts();

  uint16_t pushPort() const { return pushPort_; }
  uint16_t adminPort() const { return adminPort_; }
  // The server's --state directory.
  std::filesystem::path stateDirectory() const { return state_.path() / "state"; }
  std::filesystem::path caCertificateFile() const { return stateDirectory() / "push-ca.pem"; }

  // Writes `root`/conf/push-server.plist naming this server, for a daemon of that root.
  bool writeRootConfiguration(const std::filesystem::path& root) const;

  // ---- the admin interface ----
  hvx::pushd::AdminClient admin() const;
  std::optional<hvx::Data> registerToken() const;
  hvx::Value::Array devices() const;
  // The dictionary of the device of `token` in the device list, none when it is not there.
  std::optional<hvx::ValueDictionary> device(const hvx::Data& token) const;
  // The stored messages (each {id, token, topic, message}) of `token`, or of every token.
  hvx::Value::Array storedMessages(const std::optional<hvx::Data>& token = std::nullopt) const;
  // Injects a push; its stored id, or none when refused.
  std::optional<int64_t> inject(const hvx::Data& token, const std::string& topic, hvx::ValueDictionary message) const;
  bool setFaults(const hvx::Data& token, hvx::ValueDictionary faults) const;
  bool disconnect(const hvx::Data& token) const;

 private:
  std::string program_;
  std::vector<std::string> arguments_;
  std::vector<std::string> portArguments_;
  TemporaryDirectory state_;
  uint16_t pushPort_ = 0;
  uint16_t adminPort_ = 0;
};

// Lower-case hexadecimal of a token, as the admin interface writes it.
std::string pushTokenHex(const hvx::Data& token);

}  // namespace hvx::test
