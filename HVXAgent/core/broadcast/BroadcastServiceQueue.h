#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "HVXAgent/core/api/HVXIncomingMessageBroadcast.h"

namespace hvx::core {

// What decides which clients may take a queued event: the entitlement, the command and the
// capability bits it was enqueued with (the service is the queue's). Two records of one key reach
// the same clients; records of different keys may reach different ones.
struct BroadcastDeliveryKey {
  std::optional<std::string> entitlement;
  std::optional<int64_t> command;
  uint32_t capabilities = 0;

  friend bool operator<(const BroadcastDeliveryKey& a, const BroadcastDeliveryKey& b) {
    return std::tie(a.entitlement, a.command, a.capabilities) < std::tie(b.entitlement, b.command, b.capabilities);
  }
  friend bool operator==(const BroadcastDeliveryKey& a, const BroadcastDeliveryKey& b) {
    return std::tie(a.entitlement, a.command, a.capabilities) == std::tie(b.entitlement, b.command, b.capabilities);
  }
};

// The queued records of one service at one priority, in enqueueing order. Records are indexed
// by identifier, so that an acknowledgement finds its record without walking the queue, and the
// records not yet performed are kept per delivery key in a lane of their own, in enqueueing
// order: a delivery walk resumes at the head of each lane, so a record that no present client
// takes holds back only the later records of its own key, and appending, removal by identifier
// and resuming delivery cost the same with ten records queued as with ten thousand.
//
// Confined to the queue that owns its priority's map; not thread-safe.
class BroadcastServiceQueue {
 public:
  using Record = std::shared_ptr<HVXIncomingMessageBroadcast>;
  using Keys = std::set<BroadcastDeliveryKey>;

  BroadcastServiceQueue() = default;
  BroadcastServiceQueue(const BroadcastServiceQueue&) = delete;
  BroadcastServiceQueue& operator=(const BroadcastServiceQueue&) = delete;

  // Appends `record` at the end under `key`; a record not yet performed joins the end of its
  // key's lane.
  void append(Record record, BroadcastDeliveryKey key = {});

  // Removes and returns the first record (in enqueueing order) with this identifier whose
  // message UUID equals `messageUUID` ignoring ASCII letter case; null when there is none.
  Record removeMatching(int64_t broadcastID, std::string_view messageUUID);

  // Removes `record` when it is queued here. True when it was.
  bool remove(const Record& record);

  // The earliest record (in enqueueing order) not yet performed whose key is not in `passed`,
  // moving each lane's head past the records performed meanwhile; null when there is none.
  Record firstUnperformed(const Keys& passed = {});

  // The key `record` was appended with; none when it is not queued here.
  std::optional<BroadcastDeliveryKey> keyOf(const Record& record) const;

  // The records of `key` not yet performed, oldest first.
  std::vector<Record> unperformedWithKey(const BroadcastDeliveryKey& key);
  // At least the number of records of `key` not yet performed: it also counts those performed
  // since the last walk reached them. Constant time.
  size_t laneLength(const BroadcastDeliveryKey& key) const;

  // Marks every record not performed and puts each back in its lane.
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
  struct Entry;
  using Position = std::list<Entry>::iterator;
  using Lane = std::list<Position>;
  struct Entry {
    Record record;
    uint64_t order;  // enqueueing order, to pick the first of several entries with one identifier
    BroadcastDeliveryKey key;
    std::optional<Lane::iterator> laneSlot;  // while it stands in its key's lane
  };

  Position find(const Record& record);
  void erase(Position position);
  void joinLane(Position position);
  void leaveLane(Position position);
  // Drops the performed records at the head of `lane`; its head afterwards, or none.
  std::optional<Position> headOf(Lane& lane);

  std::list<Entry> records_;
  std::unordered_multimap<int64_t, Position> byID_;
  std::map<BroadcastDeliveryKey, Lane> lanes_;
  uint64_t nextOrder_ = 0;
  bool walking_ = false;
};

}  // namespace hvx::core
