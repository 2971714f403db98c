/*
 * Keeps each queued record in one list entry and points at that entry from two indexes, one by
 * identifier and one by delivery key. Both indexes hold list iterators, which stay valid while
 * other entries come and go, so an entry must leave both before it is destroyed. Marking a record
 * performed happens outside and does not touch the lanes. A later walk drops it from its lane's
 * head, while the entry stays findable by identifier until it is removed.
 */
#include "HVXAgent/core/broadcast/BroadcastServiceQueue.h"

#include "platform/strings/AsciiCase.h"

namespace hvx::core {

// The identifier and flag are read first because the record is moved into its entry. A null record
// is ignored.
void BroadcastServiceQueue::append(Record record, BroadcastDeliveryKey key) {
  if (!record) return;
  const int64_t id = record->broadcastID();
  const bool performed = record->broadcastPerformed();
  Position position = records_.insert(records_.end(), Entry{std::move(record), nextOrder_++, std::move(key), {}});
  byID_.emplace(id, position);
  if (!performed) joinLane(position);
}

BroadcastServiceQueue::Record BroadcastServiceQueue::removeMatching(int64_t broadcastID,
                                                                    std::string_view messageUUID) {
  auto [first, last] = byID_.equal_range(broadcastID);
  Position found = records_.end();
  for (auto it = first; it != last; ++it) {
    const Entry& entry = *it->second;
    if (!hvx::asciiEqualIgnoringCase(entry.record->messageUUID(), messageUUID)) continue;
    // Entries sharing an identifier come out of the hash index in no promised order, so the
    // smallest order number decides.
    if (found == records_.end() || entry.order < found->order) found = it->second;
  }
  if (found == records_.end()) return nullptr;
  Record record = found->record;
  erase(found);
  return record;
}

bool BroadcastServiceQueue::remove(const Record& record) {
  Position position = find(record);
  if (position == records_.end()) return false;
  erase(position);
  return true;
}

// Compares only lane heads, so the cost grows with the number of keys, not of records. With heads
// of order 2 under key B and 4 under key A, passing B gives the record of order 4.
BroadcastServiceQueue::Record BroadcastServiceQueue::firstUnperformed(const Keys& passed) {
  std::optional<Position> earliest;
  for (auto lane = lanes_.begin(); lane != lanes_.end();) {
    std::optional<Position> head = headOf(lane->second);
    if (!head) {
      lane = lanes_.erase(lane);
      continue;
    }
    if (!passed.count(lane->first) && (!earliest || (*head)->order < (*earliest)->order)) earliest = head;
    ++lane;
  }
  return earliest ? (*earliest)->record : nullptr;
}

std::optional<BroadcastDeliveryKey> BroadcastServiceQueue::keyOf(const Record& record) const {
  if (!record) return std::nullopt;
  auto [first, last] = byID_.equal_range(record->broadcastID());
  for (auto it = first; it != last; ++it) {
    if (it->second->record == record) return it->second->key;
  }
  return std::nullopt;
}

std::vector<BroadcastServiceQueue::Record> BroadcastServiceQueue::unperformedWithKey(const BroadcastDeliveryKey& key) {
  std::vector<Record> found;
  auto lane = lanes_.find(key);
  if (lane == lanes_.end()) return found;
  for (Position position : lane->second) {
    // Performed records behind the head are still in the lane. With the second of three performed,
    // this returns two records while laneLength answers 3.
    if (!position->record->broadcastPerformed()) found.push_back(position->record);
  }
  return found;
}

size_t BroadcastServiceQueue::laneLength(const BroadcastDeliveryKey& key) const {
  auto lane = lanes_.find(key);
  return lane == lanes_.end() ? 0 : lane->second.size();
}

void BroadcastServiceQueue::resetPerformed() {
  // Clearing the lanes invalidates every stored slot, so each is reset before its entry rejoins.
  // Walking the whole list restores enqueueing order, including for records that had already left
  // their lanes.
  lanes_.clear();
  for (Position position = records_.begin(); position != records_.end(); ++position) {
    position->laneSlot.reset();
    position->record->setBroadcastPerformed(false);
    joinLane(position);
  }
}

std::vector<BroadcastServiceQueue::Record> BroadcastServiceQueue::takeAll() {
  std::vector<Record> taken;
  taken.reserve(records_.size());
  for (Entry& entry : records_) taken.push_back(std::move(entry.record));
  byID_.clear();
  lanes_.clear();
  records_.clear();
  return taken;
}

std::vector<int64_t> BroadcastServiceQueue::broadcastIDs() const {
  std::vector<int64_t> ids;
  ids.reserve(records_.size());
  for (const Entry& entry : records_) ids.push_back(entry.record->broadcastID());
  return ids;
}

BroadcastServiceQueue::Position BroadcastServiceQueue::find(const Record& record) {
  if (!record) return records_.end();
  auto [first, last] = byID_.equal_range(record->broadcastID());
  Position found = records_.end();
  for (auto it = first; it != last; ++it) {
    if (it->second->record == record && (found == records_.end() || it->second->order < found->order)) found = it->second;
  }
  return found;
}

// The list entry goes last, since both index removals still read its record, key and slot.
void BroadcastServiceQueue::erase(Position position) {
  auto [first, last] = byID_.equal_range(position->record->broadcastID());
  for (auto it = first; it != last; ++it) {
    if (it->second == position) {
      byID_.erase(it);
      break;
    }
  }
  leaveLane(position);
  records_.erase(position);
}

void BroadcastServiceQueue::joinLane(Position position) {
  Lane& lane = lanes_[position->key];
  position->laneSlot = lane.insert(lane.end(), position);
}

void BroadcastServiceQueue::leaveLane(Position position) {
  if (!position->laneSlot) return;
  auto lane = lanes_.find(position->key);
  if (lane != lanes_.end()) {
    lane->second.erase(*position->laneSlot);
    if (lane->second.empty()) lanes_.erase(lane);
  }
  position->laneSlot.reset();
}

std::optional<BroadcastServiceQueue::Position> BroadcastServiceQueue::headOf(Lane& lane) {
  while (!lane.empty() && lane.front()->record->broadcastPerformed()) {
    // Without this reset, a later leaveLane would erase through an iterator to a lane node that no
    // longer exists.
    lane.front()->laneSlot.reset();
    lane.pop_front();
  }
  if (lane.empty()) return std::nullopt;
  return lane.front();
}

}  // namespace hvx::core
