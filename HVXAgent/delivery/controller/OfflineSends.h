#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

namespace hvx::delivery {

// The sends parked because the device was offline, in the order parked, and the ones taken for
// the one scheduled replay. A parked send ends exactly once: replayed, or failed when its
// time-out passes first. Main queue, like the controller.
class OfflineSends {
 public:
  struct Parked {
    std::function<void()> replay;  // runs the send again
    std::function<void()> expire;  // fails it
    bool done = false;
  };
  using Handle = std::shared_ptr<Parked>;

  Handle park(std::function<void()> replay, std::function<void()> expire);

  // Moves every parked send behind those already taken for the replay. True when a replay must
  // be scheduled now: something was taken and none is scheduled yet.
  bool takeForReplay();
  // At the replay: hands over the taken sends (not yet ended) and clears the schedule.
  std::vector<Handle> beginReplay();
  // The replay found the connection gone: the taken sends go back ahead of the newer ones.
  void readd(std::vector<Handle> taken);
  // Ends a send whose time-out passed: false when it has ended already; else it leaves the
  // lists and the caller fails it.
  bool expire(const Handle& parked);

  bool replayScheduled() const { return replayScheduled_; }
  // Sends waiting, parked or taken.
  size_t count() const { return parked_.size() + taken_.size(); }
  size_t parkedCount() const { return parked_.size(); }

 private:
  std::vector<Handle> parked_;
  std::vector<Handle> taken_;
  bool replayScheduled_ = false;
};

}  // namespace hvx::delivery
