#pragma once

#include "platform/instances/SharedInstance.h"

// Whether a switch of the active paired device is in progress. The pairing subsystem installs
// it; without one no switch is ever in progress. Any thread.
class HVXSwapletHelper : public hvx::SharedInstance<HVXSwapletHelper> {
 public:
  virtual ~HVXSwapletHelper() = default;
  virtual bool isSwapleting() const = 0;
};
