#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "HVXAgent/accounts/api/AccountSendSide.h"
#include "platform/error/HVXError.h"

namespace hvx::delivery {

// The one completion a caller of the send entry sees for the local and the remote half of a
// send. Each report passes on the first error seen so far (with its code; code 0 and none
// before any error), with last call true exactly once: when both halves have reported their
// last call. A reflected send's local half counts as done from the start and its reports are
// dropped. Reports after the final one are dropped too, and so is a report that is not the final
// one and repeats the last one passed on. Main queue (both halves report there).
class CombinedSendCompletion {
 public:
  using Completion = hvx::accounts::AccountSendCallbacks::Completion;

  CombinedSendCompletion(Completion completion, bool hasLocal, bool hasRemote, bool reflected, std::string account);

  void localReported(int64_t code, const std::optional<HVXError>& error, bool lastCall);
  void remoteReported(int64_t code, const std::optional<HVXError>& error, bool lastCall);

  bool finished() const { return finished_; }

 private:
  void keepFirstError(int64_t code, const std::optional<HVXError>& error);
  void report(const char* line);

  Completion completion_;
  const bool reflected_;
  const std::string account_;
  int64_t storedCode_ = 0;
  std::optional<HVXError> storedError_;
  bool localLastCall_;
  bool remoteLastCall_;
  bool finished_ = false;
  // The last report passed on that was not the final one.
  std::optional<std::pair<int64_t, std::optional<HVXError>>> lastNotFinal_;
};

}  // namespace hvx::delivery
