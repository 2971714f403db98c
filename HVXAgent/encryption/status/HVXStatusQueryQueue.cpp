/*
 * Holds back ID queries while a call is on and Wi-Fi is not usable, and runs them once the call is
 * over. Each request is run at once, held or dropped on the state at that moment. Held ones replay
 * in order of arrival. A cleanup follows its query, or runs alone when the query is dropped.
 */
#include "HVXAgent/encryption/status/HVXStatusQueryQueue.h"

#include <string>
#include <utility>

#include "platform/device/QLCallMonitor.h"
#include "platform/device/QLMobileNetworkManager.h"
#include "platform/log/QLLog.h"
#include "platform/notifications/NotificationCenter.h"
#include "platform/runtime/Queue.h"

namespace hvx::encryption {

namespace {

constexpr hvx::LogHandle kQueueLog = OSLogHandleForHVXCategory("IDQuery");
constexpr const char* kName = "HVXStatusQueryQueue";

const char* yesNoWord(bool value) { return value ? "YES" : "NO"; }

// Without a call monitor this says no call, so queries run at once instead of waiting for an end
// that nobody would announce.
bool isOnCall() {
  std::shared_ptr<QLCallMonitor> calls = QLCallMonitor::sharedInstance();
  return calls && calls->isOnCall();
}

}  // namespace

std::shared_ptr<HVXStatusQueryQueue> HVXStatusQueryQueue::create() {
  // Registration must wait until the shared_ptr owns the object: in the constructor weak_from_this
  // would still be empty.
  std::shared_ptr<HVXStatusQueryQueue> queue(new HVXStatusQueryQueue());
  queue->observer_ = platform::NotificationCenter::defaultCenter().addObserver<HVXStatusQueryQueue>(
      queue->weak_from_this(), QLCallMonitorCallStatusChanged, {}, platform::Queue::main(),
      [](HVXStatusQueryQueue& self, const platform::Notification&) { self._callStateChanged(); });
  return queue;
}

HVXStatusQueryQueue::~HVXStatusQueryQueue() {
  if (observer_) platform::NotificationCenter::defaultCenter().removeObserver(*observer_);
}

void HVXStatusQueryQueue::enqueueQueryBlockCleanup(Block query, Block cleanup) {
  if (!query) return;
  const std::shared_ptr<QLMobileNetworkManager> network = QLMobileNetworkManager::sharedInstance();
  // A missing network manager counts as no usable Wi-Fi, so the call state alone decides.
  const bool wiFiUsable = network && network->isWiFiUsable();
  const bool onCall = isOnCall();
  if (wiFiUsable || !onCall) {
    QLLog(kQueueLog,
          "%@ - we're not on a call or wifi is usable, processing query immediately (On call: %@   Usable WiFi: %@)",
          kName, yesNoWord(onCall), yesNoWord(wiFiUsable));
    query();
    if (cleanup) cleanup();
    return;
  }
  if (!queue_) queue_.emplace();
  // With 200 held, the next query is dropped and the earlier ones keep their places.
  if (queue_->size() >= kMaximumHeldQueries) {
    QLLog(kQueueLog, "%@ - too many enqueued queries, dropping this one", kName);
    if (cleanup) cleanup();
    return;
  }
  QLLog(kQueueLog, "%@ - on a call and wifi isn't usable, enqueuing query to avoid mRAB", kName);
  queue_->push_back([query = std::move(query), cleanup = std::move(cleanup)]() mutable {
    query();
    if (cleanup) cleanup();
  });
}

void HVXStatusQueryQueue::_callStateChanged() {
  // The notification also comes for changes during a call, which must release nothing.
  if (isOnCall()) return;
  // Taken out first: a replayed query may come straight back here (and now runs at once).
  std::vector<Block> held = queue_ ? std::move(*queue_) : std::vector<Block>();
  // A moved-from vector has no specified content, so the member is emptied explicitly before the
  // replay.
  queue_.reset();
  QLLog(kQueueLog, "%@ _callStateChanged - no longer on a call, processing %lu pending queries!", kName,
        static_cast<uint64_t>(held.size()));
  for (Block& wrapper : held) wrapper();
}

}  // namespace hvx::encryption
