#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/runtime/Queue.h"
#include "platform/value/ValueDictionary.h"
#include "tools/common/AdminHttpServer.h"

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

  uint16_t port() const { return http_.port(); }

 private:
  RelaydAdminServer(RelayServer& server, platform::Queue queue, std::string token, hvx::ValueDictionary status)
      : server_(server), status_(std::move(status)), http_(std::move(queue), std::move(token)) {}
  void route();

  RelayServer& server_;
  hvx::ValueDictionary status_;
  hvx::tools::AdminHttpServer http_;
};

}  // namespace hvx::relayd
