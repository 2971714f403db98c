#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace hvx::registration::keys {

// What the key manager asks of the pairing manager, the OTR controller and the device facts.
// Narrow on purpose: the manager only checks that the active paired device's class keys are
// known before it resumes OTR negotiation, and reads two facts of the installed build.
//
// A narrow port rather than the neighbours' api headers: a subsystem takes a port of its own
// when it needs a few calls of several neighbours (here pairing, the OTR controller and the
// platform's device facts), so that its library links none of them and its tests fake one small
// class; it includes a neighbour's api header when it uses that neighbour's class as that class
// stands (its objects, events and delegates). halvixd's entry/ writes the adapter. halvixd
// gives its key manager one over those neighbours (hvx::entry::KeyManagerNeighboursAdapter); a
// manager made without any uses InertKeyManagerNeighbours.
class KeyManagerNeighbours {
 public:
  virtual ~KeyManagerNeighbours() = default;

  // The active paired device's class D public key (the pairing manager's pairedDevicePublicKey),
  // its class A and its class C key. Success: the key's bytes. Failure: none when no device is
  // paired or it has not sent that key. Main queue.
  virtual std::optional<std::vector<uint8_t>> pairedDevicePublicKey() = 0;
  virtual std::optional<std::vector<uint8_t>> pairedDevicePublicClassAKey() = 0;
  virtual std::optional<std::vector<uint8_t>> pairedDevicePublicClassCKey() = 0;

  // Asks the OTR controller to resume the session negotiation it held for missing keys. No
  // result. Main queue.
  virtual void resumeSessionNegotiation() = 0;

  // Whether this is an internal install. Any thread.
  virtual bool isInternalInstall() = 0;
  // The OS build version; none when unknown. Any thread.
  virtual std::optional<std::string> productBuildVersion() = 0;
};

}  // namespace hvx::registration::keys
