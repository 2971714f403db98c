#pragma once

// The caller's updates of one stored outgoing message around its code-11 update. The send goes
// on while the store's commit reaches the disk; code 11 ("kept, do not replay it") may only go
// once it has, and the client hears it before anything the send reports: what the send reports
// earlier waits here and follows code 11 in order.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <vector>

#include "HVXAgent/store/handoff/HVXDaemonHandOff.h"

namespace hvx::store {

class PersistedUpdateGate : public std::enable_shared_from_this<PersistedUpdateGate> {
 public:
  // `completion` may be empty: then the gate passes nothing on.
  static std::shared_ptr<PersistedUpdateGate> create(SendCompletion completion);

  // The completion the send path gets in place of the caller's. Any thread.
  SendCompletion completion();
  // Calls `persisted` (which logs and sends code 11 through the caller's completion), then the
  // updates that waited, in order; later updates pass straight through. Only the first call
  // does anything. Any thread.
  void open(const std::function<void(const SendCompletion&)>& persisted);

 private:
  explicit PersistedUpdateGate(SendCompletion completion) : completion_(std::move(completion)) {}
  void pass(int64_t code, const std::optional<HVXError>& error, bool lastCall);
  void drain();

  using Update = std::tuple<int64_t, std::optional<HVXError>, bool>;
  const SendCompletion completion_;
  std::mutex mutex_;
  bool open_ = false;
  bool draining_ = false;  // one thread passes the waiting updates on; the others add to them
  std::vector<Update> waiting_;
};

}  // namespace hvx::store
