#pragma once

#include <mutex>
#include <vector>

#include "platform/metrics/PXQMTRegistrationSink.h"

namespace platform {

// The sink for tests: keeps every submission in order.
class RecordingPXQMTRegistrationSink final : public PXQMTRegistrationSink {
 public:
  void submit(PXQMTRegistrationSubmission submission) override;
  std::vector<PXQMTRegistrationSubmission> submitted() const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<PXQMTRegistrationSubmission> submitted_;
};

}  // namespace platform
