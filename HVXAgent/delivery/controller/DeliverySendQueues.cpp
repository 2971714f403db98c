/*
 * Holds waiting sends in a map from a URI set and service to a list of records. Records go in at
 * the back and come out singly or as a whole list. Messages are told apart by object address, so
 * two equal messages in different objects are two sends. Every removal that leaves a list empty
 * also drops its map entry, which the emptiness check and the queue count rely on.
 */
#include "HVXAgent/delivery/controller/DeliverySendQueues.h"

#include <algorithm>

namespace hvx::delivery {

// The set sorts and removes repeats: {b, a, a} and {a, b} give the same key.
DeliverySendQueues::Key DeliverySendQueues::keyFor(const std::vector<std::string>& uris, const std::string& service) {
  return {std::set<std::string>(uris.begin(), uris.end()), service};
}

void DeliverySendQueues::append(const std::vector<std::string>& uris, const std::string& service, Record record) {
  // Checked before the map is touched, because operator[] below creates the queue.
  if (!record) return;
  std::vector<Record>& queue = queues_[keyFor(uris, service)];
  const HVXPeerMessage* message = record->message.get();
  // Queuing a message again moves it to the back: A, B and then A again leaves B, A.
  std::erase_if(queue, [message](const Record& queued) { return queued->message.get() == message; });
  queue.push_back(std::move(record));
}

std::vector<DeliverySendQueues::Record> DeliverySendQueues::take(const std::vector<std::string>& uris,
                                                                 const std::string& service) {
  auto found = queues_.find(keyFor(uris, service));
  if (found == queues_.end()) return {};
  std::vector<Record> records = std::move(found->second);
  queues_.erase(found);
  return records;
}

bool DeliverySendQueues::empty(const std::vector<std::string>& uris, const std::string& service) {
  return queues_.erase(keyFor(uris, service)) != 0;
}

DeliverySendQueues::Record DeliverySendQueues::takeRecord(const HVXPeerMessage* message,
                                                          const std::vector<std::string>& uris,
                                                          const std::string& service) {
  auto found = queues_.find(keyFor(uris, service));
  if (found == queues_.end()) return nullptr;
  std::vector<Record>& queue = found->second;
  auto record = std::find_if(queue.begin(), queue.end(),
                             [message](const Record& queued) { return queued->message.get() == message; });
  if (record == queue.end()) return nullptr;
  Record taken = std::move(*record);
  queue.erase(record);
  // Without this an emptied queue would still count in queueCount() and keep isEmpty() false.
  if (queue.empty()) queues_.erase(found);
  return taken;
}

bool DeliverySendQueues::discard(const HVXPeerMessage* message, const std::vector<std::string>& uris,
                                 const std::string& service) {
  return takeRecord(message, uris, service) != nullptr;
}

bool DeliverySendQueues::contains(const HVXPeerMessage* message, const std::vector<std::string>& uris,
                                  const std::string& service) const {
  auto found = queues_.find(keyFor(uris, service));
  if (found == queues_.end()) return false;
  return std::any_of(found->second.begin(), found->second.end(),
                     [message](const Record& queued) { return queued->message.get() == message; });
}

size_t DeliverySendQueues::recordCount() const {
  size_t count = 0;
  for (const auto& [key, queue] : queues_) count += queue.size();
  return count;
}

}  // namespace hvx::delivery
