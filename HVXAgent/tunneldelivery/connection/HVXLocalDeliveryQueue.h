#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

class HVXLocalDeliveryMessage;
class HVXSocketPairMessage;

// The queue refuses messages once it holds this many.
inline constexpr size_t kHVXLocalDeliveryQueueMaxMessages = 10000;

// Per class and topic: what is queued and what was handed on since the last clearing.
struct HVXLocalDeliveryQueueStats {
  uint64_t localDeliveryQueueStatMessageCount = 0;
  uint64_t localDeliveryQueueStatBytes = 0;
  uint64_t localDeliveryQueueStatDeliveredMessageCount = 0;
  uint64_t localDeliveryQueueStatDeliveredBytes = 0;
  // Monotonic seconds of the last dequeue or clearing; none before either.
  std::optional<double> localDeliveryQueueStatsLastDeliveredTime;

  bool operator==(const HVXLocalDeliveryQueueStats&) const = default;
};

using HVXLocalDeliveryQueueTopicStats = std::map<std::string, HVXLocalDeliveryQueueStats>;

// The outgoing messages one companion connection accepted and has not handed to its socket yet,
// head first. The sender asks for the first message it may send now, passing over held topics,
// so one held topic never blocks the others while each topic keeps its order.
//
// The message operations run on the owning connection's priority queue only (no lock); the
// statistics have a mutex of their own and may be read from any thread.
class HVXLocalDeliveryQueue {
 public:
  using Message = std::shared_ptr<HVXLocalDeliveryMessage>;
  using MessageList = std::list<Message>;

  explicit HVXLocalDeliveryQueue(std::string identifier);
  ~HVXLocalDeliveryQueue();
  HVXLocalDeliveryQueue(const HVXLocalDeliveryQueue&) = delete;
  HVXLocalDeliveryQueue& operator=(const HVXLocalDeliveryQueue&) = delete;

  const std::string& identifier() const { return identifier_; }
  const MessageList& messages() const { return messages_; }
  size_t count() const { return messages_.size(); }
  bool contains(const Message& message) const { return message && index_.count(message.get()) != 0; }
  size_t countForDataProtectionClass(uint32_t dataProtectionClass) const;
  size_t countForDataMessageType(int64_t messageType) const;

  // At the tail. None and a message already queued are ignored; a full queue drops the message
  // with a warning.
  void enqueueMessage(const Message& message);
  // At the head (a message sent again after a reconnect). A message still queued moves there
  // and is not counted again.
  void pushMessage(const Message& message);
  // A message handed on: moves from the queued to the delivered statistics.
  void dequeueMessage(const Message& message);
  // Cancelled messages; the statistics stay as they are.
  void removeMessages(const std::vector<Message>& messages);

  // The socket-pair message of the first queued message not denied and not on a topic of
  // `services`; the local message stays queued. Messages without a socket-pair message are
  // discarded on the way.
  std::shared_ptr<HVXSocketPairMessage> nextSocketPairMessageNotOnServices(const std::set<std::string>* services);

  // Topic → sum over every class.
  HVXLocalDeliveryQueueTopicStats statistics() const;
  std::optional<HVXLocalDeliveryQueueTopicStats> statisticsForDataProtectionClass(uint32_t dataProtectionClass) const;
  // Over the class's topics: the queued bytes plus `perMessageAllowance` per queued message, a
  // counter that reads negative as a signed number counting 0. No copy of the statistics.
  uint64_t queuedBytesEstimateForDataProtectionClass(uint32_t dataProtectionClass, uint64_t perMessageAllowance) const;
  // Zeroes the delivered counters; the queued ones stay.
  void clearStats();

  // The size a message counts for: its payload and its protobuf's bytes.
  static uint64_t messageSize(const HVXLocalDeliveryMessage& message);

 private:
  bool admit(const Message& message);
  void erase(MessageList::iterator it);
  void addMessageToStatistics(const HVXLocalDeliveryMessage& message);
  void removeMessageFromStatistics(const HVXLocalDeliveryMessage& message);

  const std::string identifier_;
  MessageList messages_;
  // Position of each queued message, for removal without a walk.
  std::unordered_map<const HVXLocalDeliveryMessage*, MessageList::iterator> index_;
  mutable std::mutex statisticsLock_;
  std::map<uint32_t, HVXLocalDeliveryQueueTopicStats> statistics_;
};
