#pragma once

#include <optional>
#include <vector>

#include "HVXAgent/pairing/HVXPairedDevice.h"

namespace hvx::pairing {

// Where the paired-device repository keeps its records between runs. The repository calls load
// before it takes its lock and save while it holds it, so the two never overlap.
class HVXPairedDevicePersister {
 public:
  virtual ~HVXPairedDevicePersister() = default;

  // Every stored record, in stored order; an empty list when nothing is stored; none when the
  // storage could not be read (the caller tries again later).
  virtual std::optional<std::vector<PairedDeviceRef>> loadPairedDevices() = 0;

  // Stores exactly `devices`, in order, replacing what was stored. True once the whole set is
  // stored; false leaves the stored set as it was.
  virtual bool savePairedDevices(const std::vector<PairedDeviceRef>& devices) = 0;
};

}  // namespace hvx::pairing
