#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/runtime/Queue.h"
#include "tools/common/AdminHttpServer.h"

namespace hvx::radiod {

class RadioSimulator;

// hvx-radiod's admin interface: HTTP on 127.0.0.1, answered on cpp-httplib's threads, each
// request run on the simulator's queue (docs/formats.md, "Radio simulator").
class RadiodAdminServer {
 public:
  // Binds 127.0.0.1:`port` (0: any free port) and starts serving. Null with `error` set.
  static std::unique_ptr<RadiodAdminServer> start(RadioSimulator& simulator, platform::Queue queue, std::string token,
                                                  uint16_t port, std::string* error);

  uint16_t port() const { return http_.port(); }

 private:
  RadiodAdminServer(RadioSimulator& simulator, platform::Queue queue, std::string token)
      : simulator_(simulator), http_(std::move(queue), std::move(token)) {}
  void route();

  RadioSimulator& simulator_;
  hvx::tools::AdminHttpServer http_;
};

}  // namespace hvx::radiod
