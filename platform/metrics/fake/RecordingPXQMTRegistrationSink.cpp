#include "platform/metrics/fake/RecordingPXQMTRegistrationSink.h"

#include <utility>

namespace platform {

void RecordingPXQMTRegistrationSink::submit(PXQMTRegistrationSubmission submission) {
  std::lock_guard lock(mutex_);
  submitted_.push_back(std::move(submission));
}

std::vector<PXQMTRegistrationSubmission> RecordingPXQMTRegistrationSink::submitted() const {
  std::lock_guard lock(mutex_);
  return submitted_;
}

void RecordingPXQMTRegistrationSink::clear() {
  std::lock_guard lock(mutex_);
  submitted_.clear();
}

}  // namespace platform
