/*
 * Keeps one service's records in a linked list, with a hash index and a resume cursor that both
 * hold list iterators. List iterators survive insertion and the removal of other elements, so only
 * the erased element's own index entry and the cursor need care.
 */
#include "HVXAgent/core/broadcast/BroadcastServiceQueue.h"

#include "platform/strings/AsciiCase.h"

namespace hvx::core {

void BroadcastServiceQueue::append(Record record) {
  if (!record) return;
  // Both values are read before the record is moved into its entry.
  const int64_t id = record->broadcastID();
  const bool performed = record->broadcastPerformed();
  Position position = records_.insert(records_.end(), Entry{std::move(record), nextOrder_++});
  byID_.emplace(id, position);
  // The cursor stays where it is unless every earlier record was performed: then it is at the
  // end, and a record still to deliver becomes the place to resume.
  if (cursor_ == records_.end() && !performed) cursor_ = position;
}

// Entries sharing an identifier come out of the index in no promised order, so the lowest order
// number decides: of matches with orders 4 and 9, 4 is removed.
BroadcastServiceQueue::Record BroadcastServiceQueue::removeMatching(int64_t broadcastID,
                                                                    std::string_view messageUUID) {
  auto [first, last] = byID_.equal_range(broadcastID);
  Position found = records_.end();
  for (auto it = first; it != last; ++it) {
    const Entry& entry = *it->second;
    if (!hvx::asciiEqualIgnoringCase(entry.record->messageUUID(), messageUUID)) continue;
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

BroadcastServiceQueue::Record BroadcastServiceQueue::firstUnperformed() {
  while (cursor_ != records_.end() && cursor_->record->broadcastPerformed()) ++cursor_;
  return cursor_ == records_.end() ? nullptr : cursor_->record;
}

void BroadcastServiceQueue::resetPerformed() {
  for (Entry& entry : records_) entry.record->setBroadcastPerformed(false);
  cursor_ = records_.begin();
}

std::vector<BroadcastServiceQueue::Record> BroadcastServiceQueue::takeAll() {
  std::vector<Record> taken;
  taken.reserve(records_.size());
  for (Entry& entry : records_) taken.push_back(std::move(entry.record));
  // The index goes first, as its iterators would dangle once the list is cleared.
  byID_.clear();
  records_.clear();
  cursor_ = records_.end();
  return taken;
}

std::vector<int64_t> BroadcastServiceQueue::broadcastIDs() const {
  std::vector<int64_t> ids;
  ids.reserve(records_.size());
  for (const Entry& entry : records_) ids.push_back(entry.record->broadcastID());
  return ids;
}

// Compares the pointer, not just the identifier, so only this very record is found.
BroadcastServiceQueue::Position BroadcastServiceQueue::find(const Record& record) {
  if (!record) return records_.end();
  auto [first, last] = byID_.equal_range(record->broadcastID());
  for (auto it = first; it != last; ++it) {
    if (it->second->record == record) return it->second;
  }
  return records_.end();
}

// Needs a valid position, not the end. The cursor steps off the element before it is destroyed;
// otherwise the next walk would start from a dead iterator.
void BroadcastServiceQueue::erase(Position position) {
  auto [first, last] = byID_.equal_range(position->record->broadcastID());
  for (auto it = first; it != last; ++it) {
    if (it->second == position) {
      byID_.erase(it);
      break;
    }
  }
  if (cursor_ == position) ++cursor_;
  records_.erase(position);
}

}  // namespace hvx::core
