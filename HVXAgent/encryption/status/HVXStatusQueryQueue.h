#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "HVXAgent/encryption/api/HVXStatusQueryQueue.h"
#include "platform/notifications/NotificationObserverToken.h"

namespace hvx::encryption {

// The status query queue (::HVXStatusQueryQueue says what it does). Whether to hold is read at
// each request from QLCallMonitor and the device fact isWiFiUsable; held queries replay when a
// call-status change finds no call. Nothing is persisted. Main queue, no lock.
class HVXStatusQueryQueue final : public ::HVXStatusQueryQueue,
                                  public std::enable_shared_from_this<HVXStatusQueryQueue> {
 public:
  // More than this many held and a new query is dropped.
  static constexpr size_t kMaximumHeldQueries = 200;

  // The factory halvixd installs; observes the call-status notification. Main queue.
  static std::shared_ptr<HVXStatusQueryQueue> create();
  ~HVXStatusQueryQueue() override;

  void enqueueQueryBlockCleanup(Block query, Block cleanup) override;

  // How many queries are held now. Main queue.
  size_t heldQueryCount() const { return queue_ ? queue_->size() : 0; }

 private:
  HVXStatusQueryQueue() = default;
  void _callStateChanged();

  std::optional<std::vector<Block>> queue_;
  std::optional<platform::NotificationObserverToken> observer_;
};

}  // namespace hvx::encryption
