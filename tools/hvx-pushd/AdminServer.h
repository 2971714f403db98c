#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "platform/runtime/Queue.h"

namespace httplib {
class Server;
}

namespace hvx::pushd {

class PushServer;

// The push server's admin interface: HTTP on 127.0.0.1, answered on cpp-httplib's threads,
// each request run on the push server's queue (docs/formats.md, "Push service").
class AdminServer {
 public:
  // Binds 127.0.0.1:`port` (0: any free port) and starts serving. Null with `error` set.
  static std::unique_ptr<AdminServer> start(std::shared_ptr<PushServer> server, platform::Queue queue,
                                            std::string token, uint16_t port, std::string* error);
  ~AdminServer();

  uint16_t port() const { return port_; }

 private:
  AdminServer() = default;
  void route();

  std::shared_ptr<PushServer> server_;
  platform::Queue queue_;
  std::string token_;
  std::unique_ptr<httplib::Server> http_;
  std::thread thread_;
  uint16_t port_ = 0;
};

}  // namespace hvx::pushd
