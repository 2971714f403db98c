#pragma once

#include "HVXAgent/pairing/SwapletHelperNeighbours.h"

namespace hvx::entry {

// The switch's neighbours in halvixd: the account registry, the message stores, the account
// sync, the daemon's every-client proxy, the OTR controller and its key storage, the
// paired-device delivery controller and the tunnel controller, each asked for at the moment of
// the call. A missing instance does nothing (the tunnel's completion is still posted).
class SwapletHelperNeighboursAdapter final : public hvx::pairing::SwapletHelperNeighbours {
 public:
  std::vector<hvx::pairing::LocalOnlyAccount> localOnlyAccounts() override;
  void markAllMessagesAsPendingDeleteForAccountsWithDestinationDevice(const std::vector<std::string>& accounts,
                                                                      const std::string& deviceUniqueID) override;
  void synchronizeAccounts() override;
  void synchronizePreferredAccount() override;
  void broadcastDeactivatePairedDevices() override;
  void removeSessionKeyForAllTokenFromMainQueue() override;
  void removeAllCachedSessionsFromMainQueue() override;
  void resetAllSessions() override;
  void addUTunPeerWithDeviceUniqueIDBtuuid(const std::string& deviceUniqueID,
                                           const std::optional<std::string>& btuuid) override;
  void removeUTunPeerWithDeviceUniqueIDBtuuidReason(const std::string& deviceUniqueID,
                                                    const std::optional<std::string>& btuuid, int64_t reason) override;
  void prepareForSwaplet() override;
  void updatecloudDeliveryStateOnDefaultPeer() override;
  void addPairedDevice(const std::string& cbuuid) override;
  void tearDownEncryptionForDeviceUniqueIDCbuuid(const std::string& deviceUniqueID,
                                                 const std::optional<std::string>& cbuuid) override;
  void obliterateConnectionInfoWithCompletionOnMainQueue(std::function<void(bool obliterated)> completion) override;
};

}  // namespace hvx::entry
