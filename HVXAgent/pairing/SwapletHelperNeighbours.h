#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace hvx::pairing {

// An account of an ad hoc service of type 2 (the services that exist only for the paired
// device) and whether its service keeps stored messages for a device that is not active.
struct LocalOnlyAccount {
  std::string uniqueID;
  bool allowsPendingMessagesForInactiveDevice = false;
};

// Everything outside the pairing subsystem that the switch of the active paired device tells,
// so that the switch runs in tests over fakes; halvixd's adapter (HVXAgent/entry) reaches the
// installed objects at the moment of each call. Main queue.
class SwapletHelperNeighbours {
 public:
  virtual ~SwapletHelperNeighbours() = default;

  // ---- the accounts and the message store ----
  virtual std::vector<LocalOnlyAccount> localOnlyAccounts() = 0;
  virtual void markAllMessagesAsPendingDeleteForAccountsWithDestinationDevice(const std::vector<std::string>& accounts,
                                                                              const std::string& deviceUniqueID) = 0;
  virtual void synchronizeAccounts() = 0;
  virtual void synchronizePreferredAccount() = 0;

  // ---- every client ----
  virtual void broadcastDeactivatePairedDevices() = 0;

  // ---- the OTR sessions ----
  virtual void removeSessionKeyForAllTokenFromMainQueue() = 0;
  virtual void removeAllCachedSessionsFromMainQueue() = 0;
  virtual void resetAllSessions() = 0;

  // ---- the paired-device delivery controller ----
  virtual void addUTunPeerWithDeviceUniqueIDBtuuid(const std::string& deviceUniqueID,
                                                   const std::optional<std::string>& btuuid) = 0;
  virtual void removeUTunPeerWithDeviceUniqueIDBtuuidReason(const std::string& deviceUniqueID,
                                                            const std::optional<std::string>& btuuid,
                                                            int64_t reason) = 0;
  virtual void prepareForSwaplet() = 0;
  virtual void updatecloudDeliveryStateOnDefaultPeer() = 0;

  // ---- the tunnel controller ----
  virtual void addPairedDevice(const std::string& cbuuid) = 0;
  virtual void tearDownEncryptionForDeviceUniqueIDCbuuid(const std::string& deviceUniqueID,
                                                         const std::optional<std::string>& cbuuid) = 0;
  // `completion` once, on the main queue, with whether the device's connection details could be
  // forgotten.
  virtual void obliterateConnectionInfoWithCompletionOnMainQueue(std::function<void(bool obliterated)> completion) = 0;
};

}  // namespace hvx::pairing
