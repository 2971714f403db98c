#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "platform/value/Data.h"
#include "platform/value/ValueDictionary.h"

namespace hvx::pushd {

// The frames the server carried most recently, both ways, for the admin interface: at most
// kMaxFrames of them and about kMaxBytes of frame bodies; older ones are dropped first.
// One thread at a time.
class FrameLog {
 public:
  static constexpr size_t kMaxFrames = 2000;
  static constexpr size_t kMaxBytes = size_t{16} << 20;

  struct Entry {
    uint64_t sequence = 0;  // from 1, never reused
    uint64_t connection = 0;
    bool incoming = false;
    std::optional<hvx::Data> token;  // the device's, once its hello was accepted
    hvx::ValueDictionary frame;
    size_t length = 0;
  };

  void add(uint64_t connection, bool incoming, const std::optional<hvx::Data>& token, hvx::ValueDictionary frame,
           size_t length);
  // The entries with a sequence above `after`, oldest first.
  std::vector<Entry> since(uint64_t after) const;
  uint64_t lastSequence() const { return nextSequence_ - 1; }

 private:
  std::deque<Entry> entries_;
  size_t bytes_ = 0;
  uint64_t nextSequence_ = 1;
};

}  // namespace hvx::pushd
