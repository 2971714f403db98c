/*
 * Keeps offline sends in two lists of shared handles, one waiting and one claimed for a replay.
 * takeForReplay moves them across, beginReplay hands them out and readd puts them back. The
 * callbacks are not run here; that is left to the caller.
 */
#include "HVXAgent/delivery/controller/OfflineSends.h"

#include <algorithm>

namespace hvx::delivery {

OfflineSends::Handle OfflineSends::park(std::function<void()> replay, std::function<void()> expire) {
  auto parked = std::make_shared<Parked>();
  parked->replay = std::move(replay);
  parked->expire = std::move(expire);
  parked_.push_back(parked);
  return parked;
}

bool OfflineSends::takeForReplay() {
  if (parked_.empty()) return false;
  taken_.insert(taken_.end(), parked_.begin(), parked_.end());
  parked_.clear();
  // The replay already scheduled will also pick up the sends just moved.
  if (replayScheduled_) return false;
  replayScheduled_ = true;
  return true;
}

std::vector<OfflineSends::Handle> OfflineSends::beginReplay() {
  replayScheduled_ = false;
  std::vector<Handle> taken = std::move(taken_);
  taken_.clear();
  std::erase_if(taken, [](const Handle& parked) { return parked->done; });
  return taken;
}

void OfflineSends::readd(std::vector<Handle> taken) {
  taken.insert(taken.end(), parked_.begin(), parked_.end());
  parked_ = std::move(taken);
}

bool OfflineSends::expire(const Handle& parked) {
  if (!parked || parked->done) return false;
  parked->done = true;
  std::erase(parked_, parked);
  std::erase(taken_, parked);
  return true;
}

}  // namespace hvx::delivery
