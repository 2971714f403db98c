/*
 * Provides a tunnel controller whose operations only pass their own name to logNotYetAvailable and
 * return. The client and link strings are ignored, the class adds no state, and callers get no
 * sign that nothing was done.
 */
#pragma once

#include "HVXAgent/neighbours/api/NotYetAvailable.h"
#include "HVXAgent/tunnel/api/HVXUTunController.h"

namespace hvx::tunnel {

// Stands in for the tunnel controller: no interface, no connections.
class InertUTunController final : public ::HVXUTunController {
 public:
  void reloadSettings() override { logNotYetAvailable("HVXUTunController", "reloadSettings"); }
  void cleanupSocketsForClient(const std::string&) override {
    logNotYetAvailable("HVXUTunController", "cleanupSocketsForClient");
  }
  void stopGlobalLink(const std::string&) override { logNotYetAvailable("HVXUTunController", "stopGlobalLink"); }
  void startGlobalLinkForDefaultPairedDevice() override {
    logNotYetAvailable("HVXUTunController", "startGlobalLinkForDefaultPairedDevice");
  }
};

}  // namespace hvx::tunnel
