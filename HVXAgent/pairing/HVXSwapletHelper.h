#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "HVXAgent/pairing/SwapletHelperNeighbours.h"
#include "HVXAgent/pairing/api/HVXPairingManager.h"
#include "HVXAgent/pairing/api/HVXSwapletHelper.h"

namespace hvx::pairing {

// The error of a switch whose activation gave `activationResult`: none for success, already
// active or any value above 4; else HVXLocalPairingErrorDomain 4 (unknown identifier), 5
// (credential store) or 1 (not supported).
std::optional<HVXError> swapletErrorForActivationResult(int64_t activationResult);

// The switch of the active paired device over its neighbours. A switch is in progress from
// the start of its reset until just after its completion was called; the flag counts the
// switches running, so that of two overlapping switches the first to end does not clear it
// while the other still tears the old device down. Main queue; isSwapleting from any thread.
class HVXSwapletHelper final : public ::HVXSwapletHelper, public std::enable_shared_from_this<HVXSwapletHelper> {
 public:
  struct Options {
    std::shared_ptr<SwapletHelperNeighbours> neighbours;
    // None: HVXPairingManager::sharedInstance() at each use.
    std::shared_ptr<::HVXPairingManager> pairingManager;
  };
  static std::shared_ptr<HVXSwapletHelper> create(Options options);
  explicit HVXSwapletHelper(Options options) : options_(std::move(options)) {}

  bool isSwapleting() const override;
  void initiateSwapletToDeviceWithCBUUIDBroadcasterCompletionBlock(const std::string& cbuuid,
                                                                   SwitchAnnouncement announce,
                                                                   Completion completion) override;
  void resetCommunicationStateBeforeSwapletWithCompletionBlock(Completion completion) override;

  // One switch more (true) or one less (false) in progress.
  void _setIsSwapleting(bool isSwapleting);

 private:
  std::shared_ptr<::HVXPairingManager> pairingManager() const;
  void resetOnMainQueue(Completion completion);
  void finishSwaplet(const std::string& cbuuid, const SwitchAnnouncement& announce, const Completion& completion,
                     double startTime);

  const Options options_;
  mutable std::mutex isSwapletingMutex_;
  int64_t runningSwaplets_ = 0;  // guarded by isSwapletingMutex_
};

}  // namespace hvx::pairing
