#pragma once

#include <memory>
#include <string>

#include "platform/client/HVXService.h"

// The URL-connection agent's side of its service with the same agent on the paired device,
// "com.vexlo.private.ferrix.hvxremoteurlconnection", opened through the client framework. Until
// the load protocol is built, every command that comes in is dropped (and acknowledged to the
// daemon, so that it is not offered again). Main queue.
class HVXRemoteURLConnectionDaemonHVXInterface {
 public:
  static constexpr const char* kServiceName = "com.vexlo.private.ferrix.hvxremoteurlconnection";

  static std::shared_ptr<HVXRemoteURLConnectionDaemonHVXInterface> sharedInstance();

  const std::shared_ptr<HVXService>& service() const { return service_; }

 private:
  class Commands;
  HVXRemoteURLConnectionDaemonHVXInterface();

  std::shared_ptr<HVXService> service_;
  std::shared_ptr<Commands> commands_;
};
