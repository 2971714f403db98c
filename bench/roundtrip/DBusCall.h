#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace hvx::test {
class ChildProcess;
}

// For comparison, a D-Bus method call through a dbus-daemon of its own (on a temporary socket):
// this process calls a method of a child process, both connected to the bus, with a byte array
// of the request's size, and the child returns a byte array of the answer's size. The wire
// protocol (authentication EXTERNAL, Hello, method calls and returns, little-endian) is spoken
// here directly, as a client library would speak it.
class DBusCall {
 public:
  // Starts the bus and the answering child. Null, with the reason, when dbus-daemon is not
  // installed or either side cannot start.
  static std::unique_ptr<DBusCall> start(std::string* why);
  ~DBusCall();
  DBusCall(const DBusCall&) = delete;
  DBusCall& operator=(const DBusCall&) = delete;

  // Seconds for `count` calls, each waiting for its return; negative on a failure.
  double run(int count, size_t requestBytes, size_t answerBytes);

 private:
  struct Client;
  DBusCall();

  std::filesystem::path directory_;
  std::unique_ptr<hvx::test::ChildProcess> bus_;
  pid_t server_ = -1;
  std::unique_ptr<Client> client_;
  std::string serverName_;
};
