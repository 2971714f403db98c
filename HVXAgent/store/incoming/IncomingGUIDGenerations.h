#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <unordered_set>
#include <utility>

namespace hvx::store {

// The GUIDs seen on one path in two generations: a GUID goes into the current set while it has
// fewer than kGenerationSize members; at that size a new pair is made whose current set holds
// only the new GUID and whose previous set is the old current one (the old previous is
// dropped). So at most 2 * kGenerationSize GUIDs are kept and, once kGenerationSize were noted,
// always at least the last kGenerationSize. Not locked: its owner holds the mutex.
class IncomingGUIDGenerations {
 public:
  static constexpr size_t kGenerationSize = 500;
  using Set = std::unordered_set<std::string>;

  bool contains(const std::string& guid) const {
    return (current_ && current_->count(guid) != 0) || (previous_ && previous_->count(guid) != 0);
  }

  // Adds `guid` unless a generation holds it.
  void note(const std::string& guid) {
    if (contains(guid)) return;
    if (current_ && current_->size() < kGenerationSize) {
      current_->insert(guid);
      return;
    }
    previous_ = std::move(current_);
    current_ = std::make_unique<Set>();
    current_->insert(guid);
  }

  size_t currentCount() const { return current_ ? current_->size() : 0; }
  size_t previousCount() const { return previous_ ? previous_->size() : 0; }

 private:
  std::unique_ptr<Set> current_;
  std::unique_ptr<Set> previous_;
};

}  // namespace hvx::store
