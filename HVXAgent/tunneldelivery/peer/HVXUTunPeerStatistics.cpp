// A tunnel peer's statistics copies and its periodic power-log reports.

#include <algorithm>
#include <memory>

#include "HVXAgent/core/api/HVXDaemonPriorityQueueController.h"
#include "HVXAgent/regcontroller/api/HVXVoltrix.h"
#include "HVXAgent/tunnel/api/HVXUTunController.h"
#include "HVXAgent/tunneldelivery/peer/HVXUTunPeer.h"
#include "HVXAgent/tunneldelivery/peer/HVXUTunPeerCounters.h"
#include "platform/foundation/HVXDeviceProperties.h"
#include "platform/log/QLLog.h"
#include "platform/runtime/Queue.h"
#include "platform/value/Value.h"

namespace hvx::tunneldelivery {

namespace {

// Copies the per-topic counters of a peer's connections into plain dictionaries of unsigned
// numbers, and logs them as events once a minute. The statistics getters hop to the connection's
// queue and wait there for a copy. The periodic reports already run on the queue of their
// priority, so they read the connection directly; the socket report runs on main and asks the
// tunnel. All reports go through one builder that joins the outgoing and incoming sides topic by
// topic, and a report without topics is not logged.
constexpr const char* kHVXUTunPeerStatsEvent = "HVX Local Network Stats";
constexpr double kHVXUTunPeerStatsPeriodSeconds = 60;
constexpr const char* kHVXUTunPeerStatMessageCount = "localDeliveryQueueStatMessageCount";
constexpr const char* kHVXUTunPeerStatBytes = "localDeliveryQueueStatBytes";
constexpr const char* kHVXUTunPeerStatKeys[] = {
    kHVXUTunPeerStatMessageCount, kHVXUTunPeerStatBytes, "localDeliveryQueueStatDeliveredMessageCount",
    "localDeliveryQueueStatDeliveredBytes", "localDeliveryQueueStatsLastDeliveredTime"};

// Gives null both for an unknown topic and for a value that is no dictionary. The result points
// into `stats`, which must outlive it.
const hvx::ValueDictionary* hvxUTunPeerTopicEntry(const hvx::ValueDictionary& stats, const std::string& topic) {
  const hvx::Value* value = stats.find(topic);
  return value ? value->dictionaryValue() : nullptr;
}

// Every topic with all five counters as unsigned numbers.
hvx::ValueDictionary hvxUTunPeerCopyStatisticsDict(const hvx::ValueDictionary& input) {
  hvx::ValueDictionary copy;
  for (const auto& [topic, value] : input) {
    const hvx::ValueDictionary* entry = value.dictionaryValue();
    hvx::ValueDictionary counters;
    for (const char* key : kHVXUTunPeerStatKeys) {
      // A missing counter becomes 0, and so do all five when the topic's value is no dictionary;
      // the topic itself is kept either way.
      counters.set(key, hvxUTunPeerCounterValue(entry ? entry->find(key) : nullptr));
    }
    copy.set(topic, hvx::Value(std::move(counters)));
  }
  return copy;
}

// Adds the message count and bytes of `source` to `aggregate`; the other counters stay out.
void hvxUTunPeerAddStatsToAggregate(const hvx::ValueDictionary* source, hvx::ValueDictionary& aggregate) {
  if (!source) return;
  for (const char* key : {kHVXUTunPeerStatMessageCount, kHVXUTunPeerStatBytes}) {
    // A key the aggregate does not have yet reads as 0, so the first source sets the sum and later
    // ones add to it: 3, then 5, gives 8.
    aggregate.set(key, hvxUTunPeerCounterValue(source->find(key)) + hvxUTunPeerCounterValue(aggregate.find(key)));
  }
}

void hvxUTunPeerAddUniqueTopics(const hvx::ValueDictionary& from, std::vector<std::string>& to) {
  for (const auto& [topic, value] : from) {
    // Keeps the order of first sight. The search is linear, so the cost grows with the square of
    // the number of topics.
    if (std::find(to.begin(), to.end(), topic) == to.end()) to.push_back(topic);
  }
}

// Adds to the caller's totals and does not set them, so they must start at 0. A null total is
// skipped.
void hvxUTunPeerAccumulate(const hvx::ValueDictionary* entry, uint64_t* messages, uint64_t* bytes) {
  if (!entry) return;
  if (const hvx::Value* v = entry->find(kHVXUTunPeerStatMessageCount); v && messages) {
    *messages += hvxUTunPeerCounterValue(v);
  }
  if (const hvx::Value* v = entry->find(kHVXUTunPeerStatBytes); v && bytes) *bytes += hvxUTunPeerCounterValue(v);
}

// One record per topic of either side, the outgoing side's topics first; none without topics.
std::optional<hvx::ValueDictionary> hvxUTunPeerVoltrixDictionary(const hvx::ValueDictionary& outgoing,
                                                                 const hvx::ValueDictionary& incoming,
                                                                 const char* const keys[4]) {
  std::vector<std::string> topics;
  hvxUTunPeerAddUniqueTopics(outgoing, topics);
  hvxUTunPeerAddUniqueTopics(incoming, topics);
  // Having no topics at all gives no report; a topic whose counters are all 0 still gets its
  // record.
  if (topics.empty()) return std::nullopt;
  hvx::ValueDictionary report;
  for (const auto& topic : topics) {
    uint64_t outMessages = 0, outBytes = 0, inMessages = 0, inBytes = 0;
    // A topic known to one side leaves the other side's totals at 0: 2 messages of 300 bytes sent
    // and nothing received is recorded as 300, 2, 0, 0.
    hvxUTunPeerAccumulate(hvxUTunPeerTopicEntry(outgoing, topic), &outMessages, &outBytes);
    hvxUTunPeerAccumulate(hvxUTunPeerTopicEntry(incoming, topic), &inMessages, &inBytes);
    hvx::ValueDictionary record;
    // The four keys must come as outgoing bytes, outgoing count, incoming bytes, incoming count. A
    // table in another order would file bytes under a count.
    record.set(keys[0], outBytes);
    record.set(keys[1], outMessages);
    record.set(keys[2], inBytes);
    record.set(keys[3], inMessages);
    report.set(topic, hvx::Value(std::move(record)));
  }
  return report;
}

// Brings the tunnel's per-service map into the shape of the topic dictionaries, so that sockets
// and messages share one report builder.
hvx::ValueDictionary hvxUTunPeerServiceStats(const ::HVXUTunController::PerServiceQueueStatistics& stats) {
  hvx::ValueDictionary out;
  for (const auto& [service, entry] : stats) out.set(service, hvx::Value(entry));
  return out;
}

}  // namespace

// The priority must be that of the connection's own queue, as the counters are read there. The
// block may fill the local result because the caller waits for it; a null connection gives an
// empty dictionary.
hvx::ValueDictionary HVXUTunPeer::statisticsOf(int64_t priority, const ConnectionPtr& connection) const {
  hvx::ValueDictionary result;
  runSynchronously(priority, [&] {
    if (connection) result = hvxUTunPeerCopyStatisticsDict(connection->queueStatistics());
  });
  return result;
}

hvx::ValueDictionary HVXUTunPeer::syncPriorityMessageStatistics() const { return statisticsOf(100, syncConnection_); }
hvx::ValueDictionary HVXUTunPeer::defaultPriorityMessageStatistics() const {
  return statisticsOf(200, defaultConnection_);
}
hvx::ValueDictionary HVXUTunPeer::urgentPriorityMessageStatistics() const {
  return statisticsOf(300, urgentConnection_);
}
hvx::ValueDictionary HVXUTunPeer::urgentCloudPriorityMessageStatistics() const {
  return statisticsOf(300, urgentCloudConnection_);
}
hvx::ValueDictionary HVXUTunPeer::defaultCloudPriorityMessageStatistics() const {
  return statisticsOf(200, defaultCloudConnection_);
}
// The peer makes no sync cloud connection.
hvx::ValueDictionary HVXUTunPeer::syncCloudPriorityMessageStatistics() const { return statisticsOf(100, nullptr); }

hvx::ValueDictionary HVXUTunPeer::sendingMessageStatistics() const {
  auto queues = ::HVXDaemonPriorityQueueController::sharedInstance();
  // The method waits for three other queues in turn, and main is the one place it may do so from.
  queues->assertRunningOnMain();
  hvx::ValueDictionary def, defCloud, urgent, urgentCloud, sync;
  // Default and default cloud share queue 200, so one wait reads both. Unlike in statisticsOf
  // there is no null test: the connections must exist.
  runSynchronously(200, [&] {
    def = hvxUTunPeerCopyStatisticsDict(defaultConnection_->sendingMessageStatistics());
    defCloud = hvxUTunPeerCopyStatisticsDict(defaultCloudConnection_->sendingMessageStatistics());
  });
  runSynchronously(300, [&] {
    urgent = hvxUTunPeerCopyStatisticsDict(urgentConnection_->sendingMessageStatistics());
    urgentCloud = hvxUTunPeerCopyStatisticsDict(urgentCloudConnection_->sendingMessageStatistics());
  });
  runSynchronously(100, [&] { sync = hvxUTunPeerCopyStatisticsDict(syncConnection_->sendingMessageStatistics()); });
  // A topic sent only on a cloud connection is not reported.
  std::vector<std::string> topics;
  // These three calls decide which topics appear and in what order; the cloud copies are left out
  // here and add only to topics already listed.
  hvxUTunPeerAddUniqueTopics(def, topics);
  hvxUTunPeerAddUniqueTopics(urgent, topics);
  hvxUTunPeerAddUniqueTopics(sync, topics);
  hvx::ValueDictionary result;
  for (const auto& topic : topics) {
    hvx::ValueDictionary aggregate;
    for (const auto* source : {&sync, &def, &urgent, &urgentCloud, &defCloud}) {
      // Sums one topic over the five copies: 2 messages on default, 1 on urgent and 4 on default
      // cloud give 7. A copy without the topic passes null and adds nothing.
      hvxUTunPeerAddStatsToAggregate(hvxUTunPeerTopicEntry(*source, topic), aggregate);
    }
    result.set(topic, hvx::Value(std::move(aggregate)));
  }
  return result;
}

// Must run on the queue of the given priority, because the connection's counters are read here
// without a hop.
void HVXUTunPeer::_voltrixDictionaryForPriority(int64_t priority) {
  ::HVXDaemonPriorityQueueController::sharedInstance()->assertRunningWithPriority(priority);
  // Anything but 300 or 200 falls through to sync, as it does for the category name below.
  const ConnectionPtr connection = priority == 300 ? urgentConnection_ : priority == 200 ? defaultConnection_
                                                                                         : syncConnection_;
  // In the order the report builder expects: bytes before count, outgoing before incoming.
  static const char* const kKeys[4] = {"HVXLocalOutgoingMessageBytes", "HVXLocalOutgoingMessages",
                                       "HVXLocalIncomingMessageBytes", "HVXLocalIncomingMessages"};
  // Reading does not clear the counters, so one report does not start the next from 0.
  auto report = hvxUTunPeerVoltrixDictionary(hvxUTunPeerCopyStatisticsDict(connection->cumulativeOutgoingStatistics()),
                                             hvxUTunPeerCopyStatisticsDict(connection->cumulativeIncomingStatistics()),
                                             kKeys);
  // No event for this minute; the timer goes on and the next round looks again.
  if (!report) return;
  const char* category = priority == 300 ? "URGENT" : priority == 200 ? "Default" : "Sync";
  // Stands at the top level beside the topic records, so whoever walks the report meets one entry
  // that is a string and not a dictionary.
  report->set("HVXLocalStatisticsCategory", category);
  QLLog("%s: self %p reporting stats for %@ %@", "_voltrixDictionaryForPriority", static_cast<const void*>(this),
        category, hvx::Value(*report));
  HVXVoltrixLogRegisteredEvent(std::string(kHVXUTunPeerStatsEvent), *report);
}

void HVXUTunPeer::_voltrixDictionaryForSockets() {
  ::HVXDaemonPriorityQueueController::sharedInstance()->assertRunningOnMain();
  auto tunnel = ::HVXUTunController::sharedInstance();
  // Without a tunnel this round is skipped, and the next one asks for it again.
  if (!tunnel) return;
  const std::string device(kHVXDefaultPairedDeviceID);
  static const char* const kKeys[4] = {"HVXLocalOutgoingSocketBytes", "HVXLocalOutgoingSocketPackets",
                                       "HVXLocalIncomingSocketBytes", "HVXLocalIncomingSocketPackets"};
  auto report = hvxUTunPeerVoltrixDictionary(hvxUTunPeerServiceStats(tunnel->perServiceDataSentForDeviceServices(device, {})),
                                             hvxUTunPeerServiceStats(tunnel->perServiceDataReceivedForDeviceServices(device, {})),
                                             kKeys);
  if (!report) return;
  report->set("HVXLocalStatisticsCategory", "Sockets");
  QLLog("%s: self %p reporting stats for sockets %@", "_voltrixDictionaryForSockets", static_cast<const void*>(this),
        hvx::Value(*report));
  HVXVoltrixLogRegisteredEvent(std::string(kHVXUTunPeerStatsEvent), *report);
}

void HVXUTunPeer::_voltrixTransportStats() {
  QLLog("Enabling power logging for transport stats");
  std::weak_ptr<HVXUTunPeer> weak = shared_from_this();
  auto queues = ::HVXDaemonPriorityQueueController::sharedInstance();
  // Used only within this method, so it may capture by reference. The timer's own block copies the
  // weak pointer and the report function, since it lives on after the method returns.
  auto every = [&](platform::Queue queue, std::function<void(HVXUTunPeer&)> report) {
    // First at once, then every 60 s.
    return platform::Timer::start(std::move(queue), 0, kHVXUTunPeerStatsPeriodSeconds, [weak, report] {
      if (auto self = weak.lock()) report(*self);
    });
  };
  // Queue and priority must name the same number, as the report asserts that it runs on the queue
  // of its priority.
  voltrixTimerUrgent_ = every(queues->queueForPriority(300), [](HVXUTunPeer& p) { p._voltrixDictionaryForPriority(300); });
  voltrixTimerDefault_ = every(queues->queueForPriority(200), [](HVXUTunPeer& p) { p._voltrixDictionaryForPriority(200); });
  voltrixTimerSync_ = every(queues->queueForPriority(100), [](HVXUTunPeer& p) { p._voltrixDictionaryForPriority(100); });
  // Sockets belong to no connection priority; their report asserts main, so its timer runs there.
  voltrixTimerSockets_ = every(platform::Queue::main(), [](HVXUTunPeer& p) { p._voltrixDictionaryForSockets(); });
}

}  // namespace hvx::tunneldelivery
