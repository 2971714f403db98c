/*
 * Keeps outgoing local messages in order and hands out the next one that may be sent. A list holds
 * the order and an index maps each message object to its list position, so finding, moving and
 * removing need no scan; both must change together. Choosing a message to send leaves it in the
 * list, and a separate call takes it out. Counts and bytes are kept per data protection class and
 * topic under statisticsLock_. The list and index are used without that lock, so callers must
 * serialise the calls that touch them.
 */
#include "HVXAgent/tunneldelivery/connection/HVXLocalDeliveryQueue.h"

#include <algorithm>

#include "HVXAgent/tunneldelivery/socketpair/HVXLocalDeliveryMessage.h"
#include "HVXAgent/tunneldelivery/socketpair/HVXSocketPairMessage.h"
#include "platform/foundation/HVXMonotonicTime.h"
#include "platform/log/QLLog.h"

namespace {

constexpr hvx::LogHandle kLocalDeliveryQueueLog = hvx::LogHandle(hvx::LogFamily::HVX, "LocalDeliveryQueue");

const char* localDeliveryQueuePriorityName(int64_t priority) {
  if (priority == 300) return "URGENT";
  if (priority == 200) return "Default";
  return "Sync";
}

// Lists the topics in set order, as in {a, b}. A size above 1 means something already follows the
// opening brace, so a comma is due.
std::string localDeliveryQueueTopicsText(const std::set<std::string>* services) {
  if (!services) return "(null)";
  std::string text = "{";
  for (const auto& topic : *services) text += (text.size() > 1 ? ", " : "") + topic;
  return text + "}";
}

// The statistics key: messages without a topic share the empty-string entry.
std::string localDeliveryQueueTopic(const HVXLocalDeliveryMessage& message) { return message.topic().value_or(""); }

}  // namespace

HVXLocalDeliveryQueue::HVXLocalDeliveryQueue(std::string identifier) : identifier_(std::move(identifier)) {}

HVXLocalDeliveryQueue::~HVXLocalDeliveryQueue() {
  // Messages still queued at destruction drop their socket-pair form; those removed earlier are
  // not touched.
  for (const auto& message : messages_) message->clearSocketPairMessage();
}

// Payload plus protobuf bytes: a 100-byte payload with 20 bytes of protobuf data counts as 120,
// and a message with neither as 0. It is computed afresh when a message is counted in and again
// when it is counted out.
uint64_t HVXLocalDeliveryQueue::messageSize(const HVXLocalDeliveryMessage& message) {
  uint64_t size = message.payload() ? message.payload()->size() : 0;
  if (message.protobuf() && message.protobuf()->data()) size += message.protobuf()->data()->size();
  return size;
}

size_t HVXLocalDeliveryQueue::countForDataProtectionClass(uint32_t dataProtectionClass) const {
  return static_cast<size_t>(std::count_if(messages_.begin(), messages_.end(), [&](const Message& m) {
    return m->dataProtectionClass() == dataProtectionClass;
  }));
}

size_t HVXLocalDeliveryQueue::countForDataMessageType(int64_t messageType) const {
  return static_cast<size_t>(
      std::count_if(messages_.begin(), messages_.end(), [&](const Message& m) { return m->messageType() == messageType; }));
}

// Refuses a new message once the list is at its maximum; the refused one is only logged, and
// nothing already queued is evicted to make room.
bool HVXLocalDeliveryQueue::admit(const Message& message) {
  if (messages_.size() < kHVXLocalDeliveryQueueMaxMessages) return true;
  QLWarn("We have exceeded the maximum queue size, dropping message %@", message->messageUUID());
  return false;
}

void HVXLocalDeliveryQueue::enqueueMessage(const Message& message) {
  // A message is queued once; enqueueing it again keeps its place.
  if (!message || contains(message) || !admit(message)) return;
  // The index key is the object's address, so two objects with equal UUIDs are separate entries.
  // The list's shared pointer keeps that address valid while the entry exists.
  index_[message.get()] = messages_.insert(messages_.end(), message);
  addMessageToStatistics(*message);
}

void HVXLocalDeliveryQueue::pushMessage(const Message& message) {
  if (!message) return;
  // A message still queued (a manual-removal one sent again) moves to the head: it is never
  // queued twice, and its statistics already count it once.
  auto found = index_.find(message.get());
  if (found != index_.end()) {
    // Splicing relinks the node without invalidating its iterator, so the index entry stays
    // correct. This comes before admit, so a queued message can move to the head even when the
    // queue is full.
    messages_.splice(messages_.begin(), messages_, found->second);
    return;
  }
  if (!admit(message)) return;
  index_[message.get()] = messages_.insert(messages_.begin(), message);
  addMessageToStatistics(*message);
}

void HVXLocalDeliveryQueue::erase(MessageList::iterator it) {
  // The index entry goes first because its key is read through the list node that the next line
  // destroys.
  index_.erase(it->get());
  messages_.erase(it);
}

void HVXLocalDeliveryQueue::dequeueMessage(const Message& message) {
  if (!message) return;
  auto found = index_.find(message.get());
  if (found == index_.end()) return;
  QLLogDebug(kLocalDeliveryQueueLog, "Force dequeuing message %@ (should be manual: %@)", message->messageUUID(),
             message->manualQueueRemoval() ? "YES" : "NO");
  // Counts the message as delivered too, whatever the caller's reason for removing it.
  removeMessageFromStatistics(*message);
  erase(found->second);
}

// Changes only the list and index, not the statistics. Null entries and messages that are not
// queued are skipped.
void HVXLocalDeliveryQueue::removeMessages(const std::vector<Message>& messages) {
  for (const auto& message : messages) {
    if (!message) continue;
    auto found = index_.find(message.get());
    if (found != index_.end()) erase(found->second);
  }
}

// Returns the first message from the head that is not denied and whose topic is outside
// `services`. The message stays queued, so the caller must remove it separately.
std::shared_ptr<HVXSocketPairMessage> HVXLocalDeliveryQueue::nextSocketPairMessageNotOnServices(
    const std::set<std::string>* services) {
  if (messages_.empty()) return nullptr;
  auto it = messages_.begin();
  while (true) {
    it = std::find_if(it, messages_.end(), [&](const Message& m) {
      if (m->deniedToSend()) return false;
      // A null set excludes nothing, and a message without a topic passes any set.
      return !services || !m->topic() || services->count(*m->topic()) == 0;
    });
    if (it == messages_.end()) {
      if (QLWillLog(kLocalDeliveryQueueLog))
        QLLog(kLocalDeliveryQueueLog, "* No pending messages not on %@", localDeliveryQueueTopicsText(services));
      return nullptr;
    }
    const Message& message = *it;
    if (auto socketPairMessage = message->socketPairMessage()) {
      QLLogDebug(kLocalDeliveryQueueLog,
                 "* Dequeuing for Sending %@ priority local message payload of data size: %lu/%lu   for topic: %@:%@  "
                 "guid: %@  messageID: %d",
                 localDeliveryQueuePriorityName(message->priority()),
                 message->manualQueueRemoval() ? 0 : messageSize(*message),
                 message->payload() ? message->payload()->size() : 0, message->topic(), message->domainHash(),
                 message->messageUUID(), message->messageID());
      return socketPairMessage;
    }
    QLWarn("Couldn't construct a socketPairMessage for message %@ topic %@ command %@ - discarding",
           message->messageUUID(), message->topic(), message->command());
    // The successor is taken before erasing, which invalidates only the erased position. The
    // search resumes there, as everything earlier was already rejected.
    auto next = std::next(it);
    erase(it);
    it = next;
  }
}

void HVXLocalDeliveryQueue::addMessageToStatistics(const HVXLocalDeliveryMessage& message) {
  std::lock_guard lock(statisticsLock_);
  auto& record = statistics_[message.dataProtectionClass()][localDeliveryQueueTopic(message)];
  record.localDeliveryQueueStatMessageCount += 1;
  record.localDeliveryQueueStatBytes += messageSize(message);
}

void HVXLocalDeliveryQueue::removeMessageFromStatistics(const HVXLocalDeliveryMessage& message) {
  std::lock_guard lock(statisticsLock_);
  auto& byTopic = statistics_[message.dataProtectionClass()];
  auto found = byTopic.find(localDeliveryQueueTopic(message));
  if (found == byTopic.end()) return;
  const uint64_t size = messageSize(message);
  auto& record = found->second;
  record.localDeliveryQueueStatMessageCount -= 1;
  record.localDeliveryQueueStatBytes -= size;
  record.localDeliveryQueueStatDeliveredMessageCount += 1;
  record.localDeliveryQueueStatDeliveredBytes += size;
  record.localDeliveryQueueStatsLastDeliveredTime = HVXMonotonicTimeGetSeconds();
}

// Merges the classes by topic: 2 queued messages in one class and 3 in another give 5. The
// delivery time is the latest of them, unset if no record has one.
HVXLocalDeliveryQueueTopicStats HVXLocalDeliveryQueue::statistics() const {
  std::lock_guard lock(statisticsLock_);
  HVXLocalDeliveryQueueTopicStats aggregate;
  for (const auto& [dataProtectionClass, byTopic] : statistics_) {
    for (const auto& [topic, record] : byTopic) {
      auto& sum = aggregate[topic];
      sum.localDeliveryQueueStatMessageCount += record.localDeliveryQueueStatMessageCount;
      sum.localDeliveryQueueStatBytes += record.localDeliveryQueueStatBytes;
      sum.localDeliveryQueueStatDeliveredMessageCount += record.localDeliveryQueueStatDeliveredMessageCount;
      sum.localDeliveryQueueStatDeliveredBytes += record.localDeliveryQueueStatDeliveredBytes;
      const auto& added = record.localDeliveryQueueStatsLastDeliveredTime;
      auto& latest = sum.localDeliveryQueueStatsLastDeliveredTime;
      if (added && (!latest || *added > *latest)) latest = added;
    }
  }
  return aggregate;
}

// Returns a copy, so the caller can read it after the lock is released.
std::optional<HVXLocalDeliveryQueueTopicStats> HVXLocalDeliveryQueue::statisticsForDataProtectionClass(
    uint32_t dataProtectionClass) const {
  std::lock_guard lock(statisticsLock_);
  auto found = statistics_.find(dataProtectionClass);
  if (found == statistics_.end()) return std::nullopt;
  return found->second;
}

uint64_t HVXLocalDeliveryQueue::queuedBytesEstimateForDataProtectionClass(uint32_t dataProtectionClass,
                                                                         uint64_t perMessageAllowance) const {
  std::lock_guard lock(statisticsLock_);
  auto found = statistics_.find(dataProtectionClass);
  if (found == statistics_.end()) return 0;
  uint64_t sum = 0;
  for (const auto& [topic, record] : found->second) {
    const uint64_t bytes = record.localDeliveryQueueStatBytes;
    const uint64_t count = record.localDeliveryQueueStatMessageCount;
    // The counters are unsigned, so one taken below zero wraps to a huge value; read as signed it
    // is negative and counts as 0. With an allowance of 10, topics holding 300 bytes in 2 messages
    // and 50 bytes in 1 give 320 + 60 = 380.
    sum += (static_cast<int64_t>(bytes) > 0 ? bytes : 0) + perMessageAllowance * (static_cast<int64_t>(count) > 0 ? count : 0);
  }
  return sum;
}

// Restarts the delivered totals but keeps the queued counts and bytes, which describe messages
// still waiting. Every existing record gets the same current time as its last delivery, including
// topics that have delivered nothing.
void HVXLocalDeliveryQueue::clearStats() {
  std::lock_guard lock(statisticsLock_);
  const double now = HVXMonotonicTimeGetSeconds();
  for (auto& [dataProtectionClass, byTopic] : statistics_) {
    for (auto& [topic, record] : byTopic) {
      record.localDeliveryQueueStatDeliveredMessageCount = 0;
      record.localDeliveryQueueStatDeliveredBytes = 0;
      record.localDeliveryQueueStatsLastDeliveredTime = now;
    }
  }
}
