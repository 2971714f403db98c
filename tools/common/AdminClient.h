#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/value/ValueDictionary.h"

namespace hvx::tools {

// Speaks to a running loopback server's admin interface on 127.0.0.1 (the admin sub-commands
// and the tests). Each call is one request with a bounded wait (5 s to connect, read and write).
class AdminClient {
 public:
  struct Reply {
    int status = 0;                     // the HTTP status; 0 when no answer came
    hvx::ValueDictionary body;          // the answer's dictionary (empty when none)
    std::string error;                  // why, when the status is not 200
    bool ok() const { return status == 200; }
  };

  AdminClient(uint16_t port, std::string token) : port_(port), token_(std::move(token)) {}

  // The client (`Client`: this class or a server's own) of the running `program` whose state
  // directory is `directory`: at the `adminPort` its ports file names (none: it wrote none) with
  // the admin token it wrote. None with a reason, naming its `portsName`, when either is missing.
  template <typename Client>
  static std::optional<Client> forRunningServer(const std::filesystem::path& directory,
                                                std::optional<uint16_t> adminPort, const char* program,
                                                const char* portsName, std::string* error) {
    std::optional<std::string> token = runningServerToken(directory, adminPort.has_value(), program, portsName, error);
    if (!token) return std::nullopt;
    return Client(*adminPort, *token);
  }

  Reply get(const std::string& path) const;
  Reply post(const std::string& path, const hvx::ValueDictionary& body) const;
  uint16_t port() const { return port_; }

 private:
  static std::optional<std::string> runningServerToken(const std::filesystem::path& directory, bool hasPort,
                                                       const char* program, const char* portsName, std::string* error);

  uint16_t port_;
  std::string token_;
};

// The admin client of one server. `State`, the server's state directory, names its program
// (kProgram) and its ports file (kPorts) and reads the admin port a running server wrote
// (runningAdminPort).
template <typename State>
class ServerAdminClient : public AdminClient {
 public:
  static constexpr const char* kProgram = State::kProgram;

  using AdminClient::AdminClient;
  // The client of the server whose state directory is `directory` (its ports file and admin
  // token); none with a reason when no server has written them.
  static std::optional<ServerAdminClient> forStateDirectory(const std::filesystem::path& directory,
                                                            std::string* error) {
    return forRunningServer<ServerAdminClient>(directory, State::runningAdminPort(directory), State::kProgram,
                                               State::kPorts, error);
  }
};

}  // namespace hvx::tools
