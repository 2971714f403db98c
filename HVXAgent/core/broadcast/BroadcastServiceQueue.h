#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "HVXAgent/core/api/HVXIncomingMessageBroadcast.h"

namespace hvx::core {

// The queued records of one service at one priority, in enqueueing order. Records are indexed
// by identifier, so that an acknowledgement finds its record without walking the queue, and a
// cursor marks where delivery resumes: every record before it has been performed. Appending,
// removal by identifier and resuming delivery therefore cost the same with ten records queued
// as with ten thousand.
//
// Confined to the queue that owns its priority's map; not thread-safe.
class BroadcastServiceQueue {
 public:
  using Record = std::shared_ptr<HVXIncomingMessageBroadcast>;

  BroadcastServiceQueue() = default;
  BroadcastServiceQueue(const BroadcastServiceQueue&) = delete;
  BroadcastServiceQueue& operator=(const BroadcastServiceQueue&) = delete;

  // Appends `record` at the end. A performed record appended behind performed ones leaves the
  // cursor at the end.
  void append(Record record);

  // Removes and returns the first record (in enqueueing order) with this identifier whose
  // message UUID equals `messageUUID` ignoring ASCII letter case; null when there is none.
  Record removeMatching(int64_t broadcastID, std::string_view messageUUID);

  // Removes `record` when it is queued here. True when it was.
  bool remove(const Record& record);

  // The first record at or after the cursor that is not yet performed, moving the cursor past
  // the performed records in front of it; null when every record is performed.
  Record firstUnperformed();

  // Marks every record not performed and moves the cursor back to the first record.
  void resetPerformed();

  // Empties the queue and returns its records in enqueueing order.
  std::vector<Record> takeAll();

  // The identifiers in enqueueing order (for the trace log).
  std::vector<int64_t> broadcastIDs() const;

  size_t size() const { return records_.size(); }
  bool empty() const { return records_.empty(); }

  // Set while a delivery walk over this queue runs (see HVXDaemonBroadcastQueues).
  bool walking() const { return walking_; }
  void setWalking(bool walking) { walking_ = walking; }

 private:
  struct Entry {
    Record record;
    uint64_t order;  // enqueueing order, to pick the first of several entries with one identifier
  };
  using Position = std::list<Entry>::iterator;

  Position find(const Record& record);
  void erase(Position position);

  std::list<Entry> records_;
  std::unordered_multimap<int64_t, Position> byID_;
  Position cursor_ = records_.end();
  uint64_t nextOrder_ = 0;
  bool walking_ = false;
};

}  // namespace hvx::core
