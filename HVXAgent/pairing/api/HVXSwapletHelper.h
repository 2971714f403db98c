#pragma once

#include <functional>
#include <optional>
#include <string>

#include "platform/error/HVXError.h"
#include "platform/instances/SharedInstance.h"

// The switch of the active paired device: the reset of everything that belongs to the device
// being left, then the activation of the new one. The pairing subsystem installs it.
class HVXSwapletHelper : public hvx::SharedInstance<HVXSwapletHelper> {
 public:
  // The switch's or the reset's outcome: no error, or one of HVXLocalPairingErrorDomain.
  using Completion = std::function<void(const std::optional<HVXError>& error)>;
  // Tells every client the unique ID of the device that became active.
  using SwitchAnnouncement = std::function<void(const std::optional<std::string>& pairedDeviceUniqueID)>;

  virtual ~HVXSwapletHelper() = default;

  // Whether a switch is in progress. Any thread.
  virtual bool isSwapleting() const = 0;

  // Switches the active paired device to the one of `cbuuid`; `completion` (may be empty) is
  // called once, on the main queue, after the reset and the activation. Main queue.
  virtual void initiateSwapletToDeviceWithCBUUIDBroadcasterCompletionBlock(const std::string& cbuuid,
                                                                           SwitchAnnouncement announce,
                                                                           Completion completion) = 0;
  // Resets the communication state of the active paired device; `completion` (may be empty) is
  // called once, on the main queue, when it is done (never with an error). Main queue.
  virtual void resetCommunicationStateBeforeSwapletWithCompletionBlock(Completion completion) = 0;
};
