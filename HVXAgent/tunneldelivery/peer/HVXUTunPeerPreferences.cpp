// A tunnel peer's preferences, OTR and admission: what the delivery controller hands on to the
// connections, and the infrastructure Wi-Fi preference of the default paired device.

#include <memory>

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

// Passes settings and one-time commands of a tunnel peer on to its connections, and keeps the set
// of services that ask for infrastructure Wi-Fi. A step goes to the queue of priority 300, 200 or
// 100 that its connection belongs to. While services ask for Wi-Fi, a check runs every 30 seconds,
// compares three traffic totals with the last look and ends the preference once none has moved.
// dispatchCounterInfraWiFi_ ties a waiting check to the request that started it, so a later
// request, a full withdrawal or an unpairing makes it void.
constexpr double kHVXUTunPeerInfraWiFiRecheckSeconds = 30;
constexpr const char* kHVXUTunPeerInfraWiFiEvent = "HVX Local InfraWiFi Request";

// May give null: the callers here test the pointer and leave out the tunnel's part of the work.
std::shared_ptr<::HVXUTunController> hvxUTunPeerTunnel() { return ::HVXUTunController::sharedInstance(); }

// The set is walked in sorted order, so equal sets give equal arrays whatever order the services
// asked in.
hvx::Value hvxUTunPeerStringArray(const std::set<std::string>& strings) {
  hvx::Value::Array array;
  for (const auto& s : strings) array.emplace_back(s);
  return hvx::Value(std::move(array));
}

}  // namespace

// ---- the fan-outs ----

void HVXUTunPeer::fanOut(const std::vector<int64_t>& order, const ConnectionStep& step) const {
  // A priority other than 300, 200 or 100 matches no branch and is dropped without a word, so a
  // caller that owes somebody an answer has to check the number first.
  for (int64_t priority : order) {
    // The flag's address makes the cloud connection's part depend on that flag; a null there, as
    // in setEnableOTR, lets it take part regardless.
    if (priority == 300) postToQueue(300, urgentConnection_, urgentCloudConnection_, &supportsCloudUrgentConnection_, step);
    if (priority == 200) {
      postToQueue(200, defaultConnection_, defaultCloudConnection_, &supportsCloudDefaultConnection_, step);
    }
    if (priority == 100) postToQueue(100, syncConnection_, nullptr, nullptr, step);
  }
}

// While this is true, Wi-Fi and link preference requests are dropped, not kept for later.
void HVXUTunPeer::setLocalSetupInProgress(bool inProgress) { localSetupInProgress_ = inProgress; }

void HVXUTunPeer::setEnableOTR(bool enable) {
  // The urgent cloud connection always takes part, the default cloud connection never.
  auto step = [enable](::HVXUTunConnection& c) { c.setEnableOTR(enable); };
  // Posted by hand, since fanOut would bring in the default cloud connection and tie the urgent
  // one to its support flag.
  postToQueue(300, urgentConnection_, urgentCloudConnection_, nullptr, step);
  postToQueue(200, defaultConnection_, nullptr, nullptr, step);
  postToQueue(100, syncConnection_, nullptr, nullptr, step);
}

void HVXUTunPeer::forceOTRNegotiationForTopicPriorityCompletionBlock(
    const std::string& topic, int64_t priority, ::HVXUTunConnection::OTRNegotiationCompletion completion) {
  // Must come before fanOut, which would skip an unknown priority and leave the completion
  // uncalled.
  if (priority != 100 && priority != 200 && priority != 300) {
    QLWarn("Cannot force OTR negotiation for topic %@ with priority %lld", topic, priority);
    if (completion) {
      // Runs before the method returns, with no token and a setup time of 0.
      completion(std::nullopt, 0, HVXError(kHVXUTunPeerErrorDomain, kHVXUTunPeerErrorInvalidPriority, {}));
    }
    return;
  }
  // Both connections of a priority may be handed the callback: the first answer is the one.
  auto called = std::make_shared<std::atomic<bool>>(false);
  ::HVXUTunConnection::OTRNegotiationCompletion once =
      [called, completion = std::move(completion)](const std::optional<std::string>& token, double setupTime,
                                                    const std::optional<HVXError>& error) {
        // exchange returns the old value: the first answer sees false and goes through, a second
        // sees true and stops. The flag sits behind a shared pointer because every copy of the
        // callback must see the same one.
        if (called->exchange(true) || !completion) return;
        completion(token, setupTime, error);
      };
  fanOut({priority}, [topic, priority, once](::HVXUTunConnection& c) {
    c.forceOTRNegotiationPriorityCompletionBlock(topic, priority, once);
  });
}

void HVXUTunPeer::setIsPeerAwake(bool awake) {
  // Repeating the current state posts nothing to the connections.
  if (awake == isPeerAwake_) return;
  isPeerAwake_ = awake;
  fanOut({300, 200, 100}, [awake](::HVXUTunConnection& c) { c.setIsPeerAwake(awake); });
}

void HVXUTunPeer::dropDisallowedMessages() {
  fanOut({300, 200, 100}, [](::HVXUTunConnection& c) { c.dropDisallowedMessages(); });
}

void HVXUTunPeer::trafficClassesChanged() {
  fanOut({300, 200, 100}, [](::HVXUTunConnection& c) { c.trafficClassesChanged(); });
}

void HVXUTunPeer::clearStats() {
  fanOut({300, 200, 100}, [](::HVXUTunConnection& c) { c.clearStats(); });
  if (auto tunnel = hvxUTunPeerTunnel()) tunnel->clearStats();
}

void HVXUTunPeer::cancelMessageID(const std::optional<std::string>& messageID) {
  // A missing or empty identifier ends here, before anything is posted.
  if (!messageID || messageID->empty()) return;
  fanOut({300, 200, 100}, [id = *messageID](::HVXUTunConnection& c) { c.cancelMessageID(id); });
}

void HVXUTunPeer::admissionPolicyChangedForTopicAllowed(const std::string& topic, bool allowed) {
  // Sync is posted before default here, unlike in the fan-outs above.
  fanOut({300, 100, 200}, [topic, allowed](::HVXUTunConnection& c) { c.admissionPolicyChangedForTopicAllowed(topic, allowed); });
}

// ---- infrastructure Wi-Fi and link preferences ----

void HVXUTunPeer::setPreferInfraWiFiServices(bool prefer, const std::vector<std::string>& services) {
  // An empty list must not get past this point, because the event record reads an empty list as an
  // idle removal.
  if (!isDefaultPairedDevice_ || services.empty()) return;
  if (localSetupInProgress_) return;
  // Copied before the change, so that the end of the method can tell whether the set really
  // differs.
  const std::optional<std::set<std::string>> before = servicesPreferringInfraWiFi_;
  auto tunnel = hvxUTunPeerTunnel();
  if (prefer) {
    // The set is either absent or has members: it is created for the first request and reset when
    // the last service leaves.
    if (!servicesPreferringInfraWiFi_) servicesPreferringInfraWiFi_.emplace();
    servicesPreferringInfraWiFi_->insert(services.begin(), services.end());
    if (tunnel) tunnel->setPreferInfraWiFi(true);
    // Makes older checks void. With a check waiting for number 4, a new request raises the counter
    // to 5; the old check then finds 4 != 5 and stops, and one chain of checks goes on with a
    // fresh 30 seconds.
    ++dispatchCounterInfraWiFi_;
    scheduleInfraWiFiCheck(dispatchCounterInfraWiFi_);
  } else {
    if (servicesPreferringInfraWiFi_) {
      // Erasing a service that never asked does nothing. From {a, b}, withdrawing a leaves {b} and
      // the preference stays on; withdrawing b as well resets the set.
      for (const auto& s : services) servicesPreferringInfraWiFi_->erase(s);
      if (servicesPreferringInfraWiFi_->empty()) servicesPreferringInfraWiFi_.reset();
    }
    if (!servicesPreferringInfraWiFi_) {
      if (tunnel) tunnel->setPreferInfraWiFi(false);
      // Stops the waiting check, which has nothing left to watch.
      ++dispatchCounterInfraWiFi_;
    }
  }
  // No set counts as different from any set, the empty one included.
  const bool changed = !servicesPreferringInfraWiFi_ || !before || *before != *servicesPreferringInfraWiFi_;
  // The same services asking twice leave equal sets and no record, while a withdrawal with no set
  // in place is still recorded.
  if (changed) _voltrixServicesPrefersInfraWifi(services, prefer);
}

void HVXUTunPeer::scheduleInfraWiFiCheck(uint32_t generation) {
  // The waiting block holds the peer weakly, so 30 seconds of delay do not keep a released peer
  // alive.
  std::weak_ptr<HVXUTunPeer> weak = shared_from_this();
  platform::Queue::main().after(kHVXUTunPeerInfraWiFiRecheckSeconds, [weak, generation] {
    if (auto self = weak.lock()) self->_checkServicesPreferringInfraWiFi(generation);
  });
}

void HVXUTunPeer::_checkServicesPreferringInfraWiFi(uint32_t generation) {
  // A newer request, a withdrawal or an unpairing has taken over; returning without rescheduling
  // ends this chain.
  if (generation != dispatchCounterInfraWiFi_) return;
  auto tunnel = hvxUTunPeerTunnel();
  uint64_t wifiPackets = 0;
  if (tunnel) {
    const hvx::ValueDictionary linkStats = tunnel->copyLinkStatsDict();
    if (const hvx::Value* infra = linkStats.find("InfraWiFi")) {
      if (const auto* entry = infra->dictionaryValue()) wifiPackets = hvxUTunPeerCounterValue(entry->find("packetsReceived"));
    }
  }
  const std::set<std::string> services = servicesPreferringInfraWiFi_.value_or(std::set<std::string>{});
  // Each of these calls reads its connection on that connection's queue and waits for the copy.
  // The cloud connections count only where their support flag is set.
  std::vector<hvx::ValueDictionary> sources = {syncPriorityMessageStatistics(), defaultPriorityMessageStatistics(),
                                               urgentPriorityMessageStatistics()};
  if (supportsCloudUrgentConnection_) sources.push_back(urgentCloudPriorityMessageStatistics());
  if (supportsCloudDefaultConnection_) sources.push_back(defaultCloudPriorityMessageStatistics());
  uint64_t delivered = 0;
  for (const auto& service : services) {
    for (const auto& stats : sources) {
      const hvx::Value* topic = stats.find(service);
      const auto* entry = topic ? topic->dictionaryValue() : nullptr;
      // Sums over services and connections: 3 delivered on sync and 4 on urgent add 7. A service
      // without an entry adds nothing.
      if (entry) delivered += hvxUTunPeerCounterValue(entry->find("localDeliveryQueueStatDeliveredMessageCount"));
    }
  }
  const uint64_t socketPackets =
      tunnel ? tunnel->totalPacketsReceivedForDeviceServices(std::string(kHVXDefaultPairedDeviceID),
                                                             std::vector<std::string>(services.begin(), services.end()))
             : 0;
  // All three totals must stand still. The test is for equality, not growth, so a counter that
  // falls back after a reset also counts as movement and gains another 30 seconds.
  if (delivered == totalDeliveredMessagesInfraWiFi_ && socketPackets == totalPacketsReceivedClientSockets_ &&
      wifiPackets == totalPacketsReceivedInfraWiFi_) {
    // Nothing moved since the last look: the preference ends although the services still ask.
    if (servicesPreferringInfraWiFi_) {
      // Reset before the record is written, as the record lists the set as it stands at that
      // moment.
      servicesPreferringInfraWiFi_.reset();
      _voltrixServicesPrefersInfraWifi({}, false);
    }
    if (tunnel) tunnel->setPreferInfraWiFi(false);
    return;
  }
  totalDeliveredMessagesInfraWiFi_ = delivered;
  totalPacketsReceivedClientSockets_ = socketPackets;
  totalPacketsReceivedInfraWiFi_ = wifiPackets;
  // Keeps the same number, so a later request can still void the chain.
  scheduleInfraWiFiCheck(generation);
}

// Callers change the set first and report afterwards: the record holds the remaining services, and
// beside them those named in the request, if any.
void HVXUTunPeer::_voltrixServicesPrefersInfraWifi(const std::vector<std::string>& services, bool prefer) {
  hvx::ValueDictionary record;
  record.set("HVXServicePrefersInfraWifi",
             hvxUTunPeerStringArray(servicesPreferringInfraWiFi_.value_or(std::set<std::string>{})));
  record.set("Reason", services.empty() ? "Idle Remove" : "Client Request");
  record.set("InfraWiFiState", prefer);
  if (!services.empty()) {
    hvx::Value::Array named;
    for (const auto& s : services) named.emplace_back(s);
    record.set("Services", hvx::Value(std::move(named)));
  }
  HVXVoltrixLogRegisteredEvent(std::string(kHVXUTunPeerInfraWiFiEvent), record);
}

void HVXUTunPeer::setLinkPreferences(const std::optional<std::string>& service) {
  if (!service || !isDefaultPairedDevice_ || localSetupInProgress_) return;
  if (auto tunnel = hvxUTunPeerTunnel()) tunnel->setLinkPreferences(*service);
}

void HVXUTunPeer::unpairStart() {
  // Set first, so that requests arriving from now on are turned away while the preference is taken
  // down.
  setLocalSetupInProgress(true);
  // The tunnel is told only if services were asking. Unlike the other ways a preference ends, this
  // one writes no record.
  if (servicesPreferringInfraWiFi_ && !servicesPreferringInfraWiFi_->empty()) {
    servicesPreferringInfraWiFi_.reset();
    if (auto tunnel = hvxUTunPeerTunnel()) tunnel->setPreferInfraWiFi(false);
  }
  // Raised even without a set, so no check from before the unpairing can act afterwards.
  ++dispatchCounterInfraWiFi_;
}

}  // namespace hvx::tunneldelivery
