/*
 * Keeps a bounded, ordered history of frames, with a running byte total that tells when to drop
 * from the front.
 */
#include "tools/hvx-pushd/FrameLog.h"

namespace hvx::pushd {

void FrameLog::add(uint64_t connection, bool incoming, const std::optional<hvx::Data>& token,
                   hvx::ValueDictionary frame, size_t length) {
  entries_.push_back(Entry{nextSequence_++, connection, incoming, token, std::move(frame), length});
  bytes_ += length;
  // The newest frame always stays, even if it alone exceeds the byte limit: a 20 MiB frame pushes
  // out all others and remains.
  while (entries_.size() > kMaxFrames || (bytes_ > kMaxBytes && entries_.size() > 1)) {
    bytes_ -= entries_.front().length;
    entries_.pop_front();
  }
}

std::vector<FrameLog::Entry> FrameLog::since(uint64_t after) const {
  std::vector<Entry> out;
  for (const Entry& entry : entries_) {
    if (entry.sequence > after) out.push_back(entry);
  }
  return out;
}

}  // namespace hvx::pushd
