#pragma once

// The admission side of the client endpoint (the daemon object): the endpoint hands it each new
// client connection. Its operations belong to the client registry and join this interface when
// the endpoint is built. Main queue.
class HVXDaemonMIGInterfaceDelegate {
 public:
  virtual ~HVXDaemonMIGInterfaceDelegate() = default;
};
