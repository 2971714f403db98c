#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "platform/runtime/Queue.h"

namespace httplib {
class Server;
}

namespace hvx::radiod {

class RadioSimulator;

// hvx-radiod's admin interface: HTTP on 127.0.0.1, answered on cpp-httplib's threads, each
// request run on the simulator's queue (docs/formats.md, "Radio simulator").
class RadiodAdminServer {
 public:
  // Binds 127.0.0.1:`port` (0: any free port) and starts serving. Null with `error` set.
  static std::unique_ptr<RadiodAdminServer> start(RadioSimulator& simulator, platform::Queue queue, std::string token,
                                                  uint16_t port, std::string* error);
  ~RadiodAdminServer();

  uint16_t port() const { return port_; }

 private:
  RadiodAdminServer() = default;
  void route();

  RadioSimulator* simulator_ = nullptr;
  platform::Queue queue_;
  std::string token_;
  std::unique_ptr<httplib::Server> http_;
  std::thread thread_;
  uint16_t port_ = 0;
};

}  // namespace hvx::radiod
