#pragma once

#include <optional>
#include <string>

#include "platform/instances/SharedInstance.h"

// This device: its identifier, read from its credential-store item (created as a new GUID when
// missing). Created during the daemon's deferred start-up. Any thread.
class HVXCurrentDevice : public hvx::SharedInstance<HVXCurrentDevice> {
 public:
  virtual ~HVXCurrentDevice() = default;

  // The device identifier; none when the credential store cannot be read.
  virtual std::optional<std::string> deviceIdentifier() = 0;
};
