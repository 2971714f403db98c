#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "HVXAgent/delivery/controller/QueuedSend.h"

namespace hvx::delivery {

// The delivery controller's pending sends, one queue per destination set: two sends share a
// queue exactly when their URI sets (order and repeats ignored) and services are equal. A
// queue exists only while it holds a record. Main queue, like the controller.
class DeliverySendQueues {
 public:
  using Record = std::shared_ptr<QueuedSend>;

  // Appends the record to the queue of (uris, service). A record of the same send (the same
  // message object) already there is removed first, so a send waits at most once per queue.
  void append(const std::vector<std::string>& uris, const std::string& service, Record record);
  // Takes the whole queue of (uris, service) out, in the order queued; empty when there is none.
  std::vector<Record> take(const std::vector<std::string>& uris, const std::string& service);
  // Takes the one record holding `message` (the same object) out; null when none matched.
  Record takeRecord(const HVXPeerMessage* message, const std::vector<std::string>& uris, const std::string& service);
  // Drops the whole queue; false when there was none.
  bool empty(const std::vector<std::string>& uris, const std::string& service);
  // Drops the one record holding `message` (the same object); false when none matched.
  bool discard(const HVXPeerMessage* message, const std::vector<std::string>& uris, const std::string& service);

  // Whether the queue of (uris, service) holds a record of `message`.
  bool contains(const HVXPeerMessage* message, const std::vector<std::string>& uris, const std::string& service) const;

  bool isEmpty() const { return queues_.empty(); }
  size_t queueCount() const { return queues_.size(); }
  size_t recordCount() const;

 private:
  using Key = std::pair<std::set<std::string>, std::string>;
  static Key keyFor(const std::vector<std::string>& uris, const std::string& service);

  std::map<Key, std::vector<Record>> queues_;
};

}  // namespace hvx::delivery
