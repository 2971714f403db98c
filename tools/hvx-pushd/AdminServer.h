#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/runtime/Queue.h"
#include "tools/common/AdminHttpServer.h"

namespace hvx::pushd {

class PushServer;

// The push server's admin interface: HTTP on 127.0.0.1, answered on cpp-httplib's threads,
// each request run on the push server's queue (docs/formats.md, "Push service").
class AdminServer {
 public:
  // Binds 127.0.0.1:`port` (0: any free port) and starts serving. Null with `error` set.
  static std::unique_ptr<AdminServer> start(std::shared_ptr<PushServer> server, platform::Queue queue,
                                            std::string token, uint16_t port, std::string* error);

  uint16_t port() const { return http_.port(); }

 private:
  AdminServer(std::shared_ptr<PushServer> server, platform::Queue queue, std::string token)
      : server_(std::move(server)), http_(std::move(queue), std::move(token)) {}
  void route();

  std::shared_ptr<PushServer> server_;
  hvx::tools::AdminHttpServer http_;
};

}  // namespace hvx::pushd
