#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "tests/support/ServerProcess.h"
#include "tests/support/TemporaryDirectory.h"

namespace hvx::test {

// How a test's coturn (`turnserver` from the host's packages) is to run.
struct TurnServerOptions {
  // STUN only: every TURN request is ignored. Otherwise TURN with long-term credentials.
  bool stunOnly = true;
  std::string user = "hvx-test-user";
  std::string password = "hvx-test-password";
  std::string realm = "hvx.test";
};

// A coturn the test starts on 127.0.0.1 at a free port (UDP and TCP), without TLS, DTLS or its
// CLI, with its database, log and pid file in a temporary directory of its own; stopped by its
// pid when the object goes. Ready once it answers a STUN Binding request over UDP.
class TurnServerProcess : public ServerProcess {
 public:
  explicit TurnServerProcess(TurnServerOptions options = {});

  // False, with the reason in error(), when turnserver is not installed or did not come up.
  bool start();

  uint16_t port() const { return port_; }
  const std::string& error() const { return error_; }
  const TurnServerOptions& options() const { return options_; }
  std::filesystem::path directory() const { return directory_.path(); }

 private:
  bool launchOnce(const std::string& program);

  TurnServerOptions options_;
  TemporaryDirectory directory_{"hvx-turn"};
  uint16_t port_ = 0;
  std::string error_;
};

}  // namespace hvx::test
