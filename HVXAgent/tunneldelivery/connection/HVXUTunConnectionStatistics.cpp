// What a connection has sent and not seen acknowledged, what it sent and received in all, and the
// estimate of the bytes still waiting per class that decides whether it has room.
#include <set>

#include "HVXAgent/tunneldelivery/connection/HVXUTunConnection.h"
#include "HVXAgent/tunneldelivery/socketpair/HVXLocalDeliveryMessage.h"
#include "platform/log/QLLog.h"

namespace hvx::tunneldelivery {

namespace {

// Keeps three sets of counters: pending outgoing messages by class and topic, and cumulative
// totals by topic for each direction. Sending adds to the pending and cumulative counters, and
// _removeMessageFromStatistics takes a message out of the pending ones again.
// _pendingOutgoingBytesForClass adds the pending counters to the queue's own estimate and caches
// the sum, so a change to either has to be followed by invalidateCachedBytes. The remaining
// methods turn counters into dictionaries keyed by topic.
constexpr const char* kUTunConnectionStatsCount = "localDeliveryQueueStatMessageCount";
constexpr const char* kUTunConnectionStatsBytes = "localDeliveryQueueStatBytes";
constexpr const char* kUTunConnectionStatsDeliveredCount = "localDeliveryQueueStatDeliveredMessageCount";
constexpr const char* kUTunConnectionStatsDeliveredBytes = "localDeliveryQueueStatDeliveredBytes";
constexpr const char* kUTunConnectionStatsLastDelivered = "localDeliveryQueueStatsLastDeliveredTime";

hvx::ValueDictionary utunConnectionStatsRecord(uint64_t count, uint64_t bytes, uint64_t deliveredCount,
                                               uint64_t deliveredBytes, std::optional<double> lastDelivered) {
  hvx::ValueDictionary record;
  record.set(kUTunConnectionStatsCount, count);
  record.set(kUTunConnectionStatsBytes, bytes);
  record.set(kUTunConnectionStatsDeliveredCount, deliveredCount);
  record.set(kUTunConnectionStatsDeliveredBytes, deliveredBytes);
  // The key is left out when there is no delivery time, so readers can tell that from a time of 0.
  if (lastDelivered) record.set(kUTunConnectionStatsLastDelivered, *lastDelivered);
  return record;
}

hvx::ValueDictionary utunConnectionStatsDictionary(const HVXUTunConnection::TopicCounters& counters) {
  hvx::ValueDictionary out;
  for (const auto& [topic, entry] : counters) {
    hvx::ValueDictionary record;
    record.set(kUTunConnectionStatsCount, entry.count);
    record.set(kUTunConnectionStatsBytes, entry.bytes);
    out.set(topic, std::move(record));
  }
  return out;
}

// A counter that reads negative (a removal larger than what was recorded) counts as 0.
uint64_t utunConnectionStatsNonNegative(uint64_t value) { return static_cast<int64_t>(value) > 0 ? value : 0; }

}  // namespace

void HVXUTunConnection::invalidateCachedBytes(uint32_t dataProtectionClass) {
  // -1 marks the sum as unknown, and the next query computes it again. Classes beyond the array
  // are never cached, so there is nothing to reset for them.
  if (dataProtectionClass < cachedBytes_.size()) cachedBytes_[dataProtectionClass] = -1;
}

void HVXUTunConnection::addMessageSize(uint64_t size, const std::optional<std::string>& topic, int direction,
                                       uint32_t dataProtectionClass, bool isResource) {
  // Direction 0 is outgoing and 1 is incoming; a message without a topic is not counted at all.
  // Outgoing file pieces add bytes to the cumulative totals but no message: three pieces of 1000
  // bytes add 3000 bytes and a count of 0.
  if (!topic) return;
  if (direction != 0 && direction != 1) {
    QLLog("%s: statsDictionary is nil for direction %d", "_addMessageSize", direction);
    return;
  }
  if (direction == 0 && !isResource) {
    auto& entry = statistics_[dataProtectionClass][*topic];
    entry.bytes += size;
    entry.count += 1;
  }
  auto& cumulative = (direction == 0 ? cumulativeOutgoingStatistics_ : cumulativeIncomingStatistics_)[*topic];
  cumulative.bytes += size;
  cumulative.count += isResource ? 0 : 1;
}

void HVXUTunConnection::_addOutgoingMessageSizeForTopicDataProtectionClassIsResource(
    uint64_t size, const std::optional<std::string>& topic, uint32_t dataProtectionClass, bool isResource) {
  assertPriorityQueue();
  addMessageSize(size, topic, 0, dataProtectionClass, isResource);
  invalidateCachedBytes(dataProtectionClass);
}

void HVXUTunConnection::_addIncomingMessageSizeForTopic(uint64_t size, const std::optional<std::string>& topic) {
  assertPriorityQueue();
  // The class passed here has no effect, since only outgoing messages are kept by class. Incoming
  // bytes are not part of the pending sum either, so no cache is reset.
  addMessageSize(size, topic, 1, 2, false);
}

void HVXUTunConnection::_removeMessageFromStatistics(const HVXLocalDeliveryMessage& message) {
  // A file's pieces never enter the pending statistics.
  if (!message.topic() || message.resourcePath()) return;
  auto perClass = statistics_.find(message.dataProtectionClass());
  if (perClass == statistics_.end()) return;
  auto entry = perClass->second.find(*message.topic());
  if (entry == perClass->second.end()) return;
  // Takes off the size recorded as sent: 500 bytes in 2 messages less one of 200 leaves 300 in 1.
  // The counters are unsigned, so a larger removal wraps, which the pending sum reads as 0.
  entry->second.bytes -= message.sentMessageDataSize();
  entry->second.count -= 1;
  // The topic goes with its last message, and the class with its last topic, so empty entries do
  // not pile up.
  if (entry->second.count == 0) perClass->second.erase(entry);
  if (perClass->second.empty()) statistics_.erase(perClass);
  invalidateCachedBytes(message.dataProtectionClass());
}

uint64_t HVXUTunConnection::_pendingOutgoingBytesForClass(uint32_t dataProtectionClass) {
  assertPriorityQueue();
  const bool cacheable = dataProtectionClass < cachedBytes_.size();
  // A cached value of 0 is valid and is returned; only a negative one leads to a new sum.
  if (cacheable && cachedBytes_[dataProtectionClass] >= 0) return static_cast<uint64_t>(cachedBytes_[dataProtectionClass]);
  uint64_t sum =
      deliveryQueue_.queuedBytesEstimateForDataProtectionClass(dataProtectionClass, kHVXUTunConnectionPendingMessageAllowance);
  // Messages sent but not yet removed still take up room. Each also costs a fixed allowance: two
  // messages of 300 bytes together add 300 plus twice the allowance.
  if (auto sent = statistics_.find(dataProtectionClass); sent != statistics_.end()) {
    for (const auto& [topic, entry] : sent->second) {
      // Read as the queue's entries are: a wrapped value would keep the connection full.
      sum += utunConnectionStatsNonNegative(entry.bytes) +
             kHVXUTunConnectionPendingMessageAllowance * utunConnectionStatsNonNegative(entry.count);
    }
  }
  if (cacheable) cachedBytes_[dataProtectionClass] = static_cast<int64_t>(sum);
  return sum;
}

hvx::ValueDictionary HVXUTunConnection::queueStatistics() const {
  assertPriorityQueue();
  hvx::ValueDictionary out;
  for (const auto& [topic, record] : deliveryQueue_.statistics()) {
    out.set(topic, utunConnectionStatsRecord(record.localDeliveryQueueStatMessageCount, record.localDeliveryQueueStatBytes,
                                             record.localDeliveryQueueStatDeliveredMessageCount,
                                             record.localDeliveryQueueStatDeliveredBytes,
                                             record.localDeliveryQueueStatsLastDeliveredTime));
  }
  return out;
}

hvx::ValueDictionary HVXUTunConnection::sendingMessageStatistics() const {
  // One topic can appear under several classes, so the counters are added up first; setting them
  // directly would let a later class overwrite an earlier one. Counts of 2 and 1 for the same
  // topic become 3.
  std::map<std::string, Counters> aggregate;
  for (const auto& [dataProtectionClass, topics] : statistics_) {
    for (const auto& [topic, entry] : topics) {
      aggregate[topic].count += entry.count;
      aggregate[topic].bytes += entry.bytes;
    }
  }
  hvx::ValueDictionary out;
  // Pending messages have no delivery figures, so those fields are 0 and the time is left out.
  for (const auto& [topic, entry] : aggregate) out.set(topic, utunConnectionStatsRecord(entry.count, entry.bytes, 0, 0, std::nullopt));
  return out;
}

hvx::ValueDictionary HVXUTunConnection::cumulativeOutgoingStatistics() const {
  return utunConnectionStatsDictionary(cumulativeOutgoingStatistics_);
}

hvx::ValueDictionary HVXUTunConnection::cumulativeIncomingStatistics() const {
  return utunConnectionStatsDictionary(cumulativeIncomingStatistics_);
}

void HVXUTunConnection::clearStats() {
  assertPriorityQueue();
  // Clears the queue's statistics only; the pending and cumulative counters here keep their
  // values.
  deliveryQueue_.clearStats();
}

}  // namespace hvx::tunneldelivery
