#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "platform/runtime/Queue.h"
#include "platform/value/ValueDictionary.h"

namespace httplib {
class Server;
}

namespace hvx::relayd {

class RelayServer;

// hvx-relayd's admin interface: HTTP on 127.0.0.1 with the bearer token, answered on
// cpp-httplib's threads, each request run on the relay server's queue (docs/formats.md, "Relay
// server").
class RelaydAdminServer {
 public:
  // `status` is what GET /admin/status shows besides the server's totals (the ports).
  static std::unique_ptr<RelaydAdminServer> start(RelayServer& server, platform::Queue queue, std::string token,
                                                  uint16_t port, hvx::ValueDictionary status, std::string* error);
  ~RelaydAdminServer();

  uint16_t port() const { return port_; }

 private:
  RelaydAdminServer() = default;
  void route();

  RelayServer* server_ = nullptr;
  platform::Queue queue_;
  std::string token_;
  hvx::ValueDictionary status_;
  std::unique_ptr<httplib::Server> http_;
  std::thread thread_;
  uint16_t port_ = 0;
};

}  // namespace hvx::relayd
