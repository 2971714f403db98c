#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/tunneldelivery/api/HVXServiceStatistics.h"
#include "platform/instances/SharedInstance.h"
#include "platform/runtime/Queue.h"

// The paired-device tunnel controller: the virtual interface and the client connections over it.
// Created during the daemon's synchronous start-up; its work runs on the transport thread.
class HVXUTunController : public hvx::SharedInstance<HVXUTunController> {
 public:
  virtual ~HVXUTunController() = default;

  // Posts the reload of the controller's settings to the transport thread and returns at once.
  // Any thread.
  virtual void reloadSettings() = 0;
  // On the transport thread, removes (and closes) every connection opened for the client; an
  // unknown client is logged and ignored. Returns at once. Any thread.
  virtual void cleanupSocketsForClient(const std::string& listenerID) = 0;
  // On the transport thread, drops the device's tunnel state and stops its global link. Returns
  // at once. Any thread.
  virtual void stopGlobalLink(const std::string& deviceID) = 0;
  // On the transport thread, has the link manager start the default paired device's global
  // link. Returns at once. Any thread.
  virtual void startGlobalLinkForDefaultPairedDevice() = 0;

  // The statistics of each service (of `services`; every service when empty) towards the device
  // `deviceID`, by service name; empty, with the log line "%s: invalid arguments", when the
  // identifier is empty. Runs synchronously on the transport thread; may be called from the
  // main queue. The default answers as a controller with no connections does: empty.
  virtual std::map<std::string, HVXServiceStatistics> perServiceDataTransferredForDeviceServices(
      const std::string& /*deviceID*/, const std::vector<std::string>& /*services*/) {
    return {};
  }

  // ---- the pairing flow: adding, connecting, switching and removing the paired device ----
  // Each posts its work to the transport thread and returns at once; any thread. The defaults
  // answer as a controller with no interface does: nothing to do.
  // Local set-up with a newly added paired device begins.
  virtual void startLocalSetup() {}
  // The paired device of the Bluetooth identifier gets (or keeps) its tunnel.
  virtual void addPairedDevice(const std::string& /*cbuuid*/) {}
  // Brings the connection to the paired device of the Bluetooth identifier up.
  virtual void connectPairedDevice(const std::string& /*cbuuid*/) {}
  // Drops the tunnel of the paired device of the Bluetooth identifier.
  virtual void deletePairedDevice(const std::string& /*cbuuid*/) {}
  // Forgets every connection detail of the paired device (addresses, ports, links).
  virtual void obliterateConnectionInfo() {}
  // Ends the encryption of the device's control channel (no Bluetooth identifier: whatever the
  // device's is).
  virtual void tearDownEncryptionForDeviceUniqueIDCbuuid(const std::string& /*deviceUniqueID*/,
                                                        const std::optional<std::string>& /*cbuuid*/) {}
  // obliterateConnectionInfo, then `completion` once, posted to `completionQueue`. The default
  // posts it there at once.
  virtual void obliterateConnectionInfoWithCompletionBlockCompletionQueue(std::function<void()> completion,
                                                                          platform::Queue completionQueue) {
    if (completion) completionQueue.async(std::move(completion));
  }
};
