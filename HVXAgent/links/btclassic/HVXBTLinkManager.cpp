/*
 * Keeps one paired device connected and turns its pipes into links. Operations are queued on one
 * serial queue, which the radio services also get for their callbacks, so most fields need no
 * lock; mutex_ guards those that the getters read from other threads. After start() both services
 * report their state, and a connection request goes out once the endpoint is registered and the
 * central is powered on. Failed or lost connections are requested again with growing delays. When
 * a pipe of the paired device arrives, its link is handed to the delegate without being started
 * here.
 */
#include "HVXAgent/links/btclassic/HVXBTLinkManager.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "HVXAgent/links/api/HVXLinkPreferencesManager.h"
#include "platform/log/QLLog.h"
#include "platform/prefs/QLPreferences.h"
#include "platform/prefs/SharedPreferenceStore.h"
#include "platform/strings/AsciiCase.h"

namespace hvx::links {
namespace {

constexpr hvx::LogHandle kBTLinkManagerLog = OSLogHandleForTransportCategory("BTLinkManager");
constexpr uint32_t kBTForceClassicMinimumPacketsPerSecond = 200;

std::optional<hvx::Value> btManagerPreference(const char* key) {
  return QLGetDomainValueForKey(platform::kDaemonPreferencesDomain, key);
}

uint32_t btManagerRate(const hvx::ValueDictionary& preferences, const char* key) {
  const hvx::Value* rate = preferences.find(key);
  if (!rate) return 0;
  if (const std::optional<uint64_t> whole = rate->uint64Value()) return static_cast<uint32_t>(*whole);
  return 0;
}

// The delay before the next connection request after `failures` failed or lost connections:
// 0 for the first, then 1 s doubling to 60 s.
double btReconnectDelay(int failures) {
  // ldexp gives the powers of two: 1 failure waits 1 s, 2 wait 2 s, 6 wait 32 s, and 7 would wait
  // 64 s but are cut to 60. The cap of 16 on the exponent keeps the product finite however long
  // the failures go on.
  if (failures <= 0) return 0;
  const double delay = HVXBTLinkManager::kReconnectFirstDelaySeconds * std::ldexp(1.0, std::min(failures - 1, 16));
  return std::min(delay, HVXBTLinkManager::kReconnectMaxDelaySeconds);
}

}  // namespace

std::shared_ptr<HVXBTLinkManager> HVXBTLinkManager::initWithDelegatePairedDevice(
    std::weak_ptr<HVXBTLinkManagerDelegate> delegate, std::optional<std::string> pairedDevice,
    std::shared_ptr<platform::RadioServices> radio) {
  // A given device is stored, and without one the stored device is used. With neither there is
  // nothing to connect to, so no manager is made.
  std::optional<std::string> identifier;
  if (pairedDevice) {
    identifier = *pairedDevice;
    QLSetDomainValueForKey(platform::kDaemonPreferencesDomain, kPipePeripheralUUIDKey, hvx::Value(*identifier));
  } else if (const std::optional<hvx::Value> stored = btManagerPreference(kPipePeripheralUUIDKey)) {
    if (const std::string* text = stored->stringValue()) identifier = *text;
  }
  if (!identifier) {
    QLLog(kBTLinkManagerLog, "no paired device identifier; no Bluetooth link manager");
    return nullptr;
  }
  std::shared_ptr<HVXBTLinkManager> manager(new HVXBTLinkManager());
  manager->requestedPairedDevice_ = identifier;
  manager->pipePeripheralUUIDString_ = std::move(identifier);
  // The first key decides whenever it is present, even when it is false or not a boolean; the
  // second is read only in its absence.
  if (const std::optional<hvx::Value> cordrel = btManagerPreference(kUseCordrelChannelKey)) {
    manager->useCordrelChannel_ = cordrel->boolValue().value_or(false);
  } else if (const std::optional<hvx::Value> plovane = btManagerPreference(kUsePlovaneChannelKey)) {
    manager->useCordrelChannel_ = plovane->boolValue().value_or(false);
  }
  manager->delegate_ = std::move(delegate);
  manager->radio_ = std::move(radio);
  manager->managerQueue_ = platform::Queue::serial("HVXBTLinkManager", platform::QualityOfService::UserInitiated);
  return manager;
}

HVXBTLinkManager::~HVXBTLinkManager() {
  if (reconnectTimer_) reconnectTimer_->invalidate();
  if (centralManager_) centralManager_->invalidate();
  if (pipeManager_) pipeManager_->invalidate();
}

template <class F>
void HVXBTLinkManager::onQueue(F work) {
  // Queued work may come up after the manager has gone, and the weak reference then drops it. Work
  // queued from inside other work runs after that work returns, in the order it was queued.
  managerQueue_.async([weak = weak_from_this(), work = std::move(work)]() mutable {
    if (const std::shared_ptr<HVXBTLinkManager> self = weak.lock()) work(*self);
  });
}

std::optional<std::string> HVXBTLinkManager::pairedDevice() const {
  std::lock_guard lock(mutex_);
  return pipePeripheralUUIDString_;
}

// Changes as soon as updatePairedDevice is called, while pairedDevice() follows only when the
// queued part of that call runs.
std::optional<std::string> HVXBTLinkManager::requestedPairedDevice() const {
  std::lock_guard lock(mutex_);
  return requestedPairedDevice_;
}

bool HVXBTLinkManager::isPoweredOn() const {
  std::lock_guard lock(mutex_);
  return isPoweredOn_;
}

void HVXBTLinkManager::setPairedDeviceString(std::optional<std::string> identifier) {
  std::lock_guard lock(mutex_);
  pipePeripheralUUIDString_ = std::move(identifier);
}

// ---- operations ----

void HVXBTLinkManager::start() {
  onQueue([](HVXBTLinkManager& self) {
    // A repeated start replaces both services, so the old ones are invalidated first. Nothing
    // connects here: that waits for the callbacks of the new ones.
    if (self.centralManager_) self.centralManager_->invalidate();
    if (self.pipeManager_) self.pipeManager_->invalidate();
    const std::shared_ptr<HVXBTLinkManager> shared = self.shared_from_this();
    std::weak_ptr<platform::BluetoothCentralServiceDelegate> centralDelegate = shared;
    std::weak_ptr<platform::BluetoothPipeServiceDelegate> pipeDelegate = shared;
    if (self.radio_) {
      self.centralManager_ = self.radio_->makeCentralService(centralDelegate, self.managerQueue_);
      self.pipeManager_ = self.radio_->makePipeService(pipeDelegate, self.managerQueue_);
    } else {
      self.centralManager_ = platform::BluetoothCentralService::create(centralDelegate, self.managerQueue_);
      self.pipeManager_ = platform::BluetoothPipeService::create(pipeDelegate, self.managerQueue_);
    }
    QLLog(kBTLinkManagerLog, "started for paired device %@", self.pairedDevice());
  });
}

void HVXBTLinkManager::stop() {
  onQueue([](HVXBTLinkManager& self) {
    if (self.pipeManager_) {
      self.pipeManager_->unregisterEndpoint(kPipeEndpoint);
      self.pipeManager_->invalidate();
      self.pipeManager_.reset();
    }
    self.pipePeripheral_.reset();
    if (self.centralManager_) {
      self.centralManager_->invalidate();
      self.centralManager_.reset();
    }
    // The services are gone, and with them the request and the endpoint: a later start
    // registers and connects anew.
    self.isPipeConnectingOrConnected_ = false;
    self.pipeRegistered_ = false;
    // A retry still waiting would otherwise call _connectNow after the stop. The links leave the
    // map without a disconnect callback to the delegate.
    if (self.reconnectTimer_) self.reconnectTimer_->invalidate();
    self.pendingPipes_.clear();
    self.linkIDToLink_.clear();
    QLLog(kBTLinkManagerLog, "stopped");
  });
}

void HVXBTLinkManager::connect() {
  onQueue([](HVXBTLinkManager& self) { self._connectNow(); });
}

void HVXBTLinkManager::removeLink(const std::shared_ptr<HVXBTLink>& link) {
  onQueue([link](HVXBTLinkManager& self) {
    if (link && !link->linkID().empty()) self.linkIDToLink_.erase(link->linkID());
  });
}

// Changes queue-only fields without a lock, so it must run on the manager queue. Dropping the
// peripheral makes the next _connectNow look up whichever device is paired by then, and stopping
// the timer keeps an old retry from firing.
void HVXBTLinkManager::cancelConnection() {
  if (isPipeConnectingOrConnected_ && centralManager_ && pipePeripheral_) {
    centralManager_->cancelPeripheralConnection(pipePeripheral_);
  }
  isPipeConnectingOrConnected_ = false;
  pipePeripheral_.reset();
  if (reconnectTimer_) reconnectTimer_->invalidate();
}

void HVXBTLinkManager::emptyLinks() { linkIDToLink_.clear(); }

// The queued part drops the old connection and then takes one of four ways. With no device, or the
// local setup marker, it stops there. If a held pipe belongs to the new device, that pipe is used.
// Failing that, a change out of local setup only asks for a connection, and any other change
// restarts the services.
void HVXBTLinkManager::updatePairedDevice(std::optional<std::string> pairedDevice) {
  {
    std::lock_guard lock(mutex_);
    requestedPairedDevice_ = pairedDevice;
  }
  onQueue([pairedDevice = std::move(pairedDevice)](HVXBTLinkManager& self) mutable {
    self.cancelConnection();
    self.emptyLinks();
    const std::optional<std::string> previous = self.pairedDevice();
    QLLog(kBTLinkManagerLog, "paired device %@ -> %@", previous, pairedDevice);
    self.setPairedDeviceString(pairedDevice);
    QLSetDomainValueForKey(platform::kDaemonPreferencesDomain, kPipePeripheralUUIDKey,
                           pairedDevice ? std::optional<hvx::Value>(hvx::Value(*pairedDevice)) : std::nullopt);
    // Pipes held so far are kept on this way out, for the call that names the real device.
    if (!pairedDevice || *pairedDevice == kLocalSetupStarted) return;
    bool matched = false;
    // pipeManagerDidConnectPipe holds pipes back during local setup, when there is no identifier
    // to compare them with. Now there is one, and letter case is ignored because the same
    // identifier may be written either way.
    for (const std::shared_ptr<platform::BluetoothPipe>& pipe : self.pendingPipes_) {
      const std::shared_ptr<platform::BluetoothPipePeer> peer = pipe->peer();
      const std::optional<std::string> identifier = peer ? peer->identifier() : std::nullopt;
      if (!identifier || !hvx::asciiEqualIgnoringCase(*identifier, *pairedDevice)) continue;
      if (std::shared_ptr<HVXBTLink> link = self.linkForPipe(pipe, *identifier)) {
        if (std::shared_ptr<HVXBTLinkManagerDelegate> delegate = self.delegate_.lock()) {
          delegate->managerLinkDidConnect(self, link);
        }
      }
      matched = true;
      break;
    }
    self.pendingPipes_.clear();
    if (matched) return;
    if (previous == std::optional<std::string>(kLocalSetupStarted)) {
      // The services may have come up during the local setup, when there was no device to
      // connect to: nothing else asks for the connection now.
      self._connectNow();
      return;
    }
    self.pipeRegistered_ = false;
    if (std::shared_ptr<HVXBTLinkManagerDelegate> delegate = self.delegate_.lock()) {
      delegate->managerDidPairedDeviceChange(self, true);
    }
    self.obliterateConnectionInfo();
    // Both calls only queue their work, so the services are torn down and made anew after this
    // block has returned, stop before start.
    self.stop();
    self.start();
  });
}

void HVXBTLinkManager::obliterateConnectionInfo() {
  onQueue([](HVXBTLinkManager& self) {
    self.cancelConnection();
    self.emptyLinks();
    QLRemoveDomainValueForKey(platform::kDaemonPreferencesDomain, kPipePeripheralUUIDKey);
    self.pendingPipes_.clear();
  });
}

// The service name is only logged. The requirements are summed again over all services, whichever
// one changed.
void HVXBTLinkManager::setLinkPreferences(std::optional<std::string> service) {
  onQueue([service = std::move(service)](HVXBTLinkManager& self) {
    QLLog(kBTLinkManagerLog, "link preferences changed for %@", service);
    self._setLinkPreferences();
  });
}

void HVXBTLinkManager::_setLinkPreferences() {
  const std::optional<std::string> peer = pairedDevice();
  // Without a pipe service or a paired device there is nobody to tell. A pipe that connects later
  // calls this again, so rates set before it came still apply.
  if (!pipeManager_ || !peer) return;
  const std::shared_ptr<::HVXLinkPreferencesManager> preferences = ::HVXLinkPreferencesManager::sharedInstance();
  if (!preferences) return;
  const hvx::ValueDictionary summed = preferences->accumulativePreferencesForAllServices();
  uint32_t packets = btManagerRate(summed, HVXLinkPreferenceOptionPacketsPerSecondKey);
  const uint32_t input = btManagerRate(summed, HVXLinkPreferenceOptionInputBytesPerSecondKey);
  const uint32_t output = btManagerRate(summed, HVXLinkPreferenceOptionOutputBytesPerSecondKey);
  const hvx::Value* intent = summed.find(HVXLinkPreferenceOptionIntent);
  const std::string* intentText = intent ? intent->stringValue() : nullptr;
  // Forcing classic sets a floor under the packet rate, not a fixed value: 50 becomes 200, while
  // 350 stays 350. The byte rates are left as summed.
  if (intentText && *intentText == kHVXLinkPreferenceIntentForceBTClassic &&
      packets < kBTForceClassicMinimumPacketsPerSecond) {
    packets = kBTForceClassicMinimumPacketsPerSecond;
  }
  QLLog(kBTLinkManagerLog, "link requirements for %@: %llu packets/s, %llu B/s in, %llu B/s out", *peer,
        uint64_t{packets}, uint64_t{input}, uint64_t{output});
  pipeManager_->setLinkRequirementsForPeerPacketsPerSecondInputBytesPerSecondOutputBytesPerSecond(*peer, packets, input,
                                                                                                  output);
}

// ---- connecting ----

void HVXBTLinkManager::_connectNow() {
  // Can be called at any time on the queue, because it returns until the endpoint is registered,
  // the central is on and no request is outstanding. The callbacks that change these conditions
  // call it again, so whichever comes last makes the request.
  if (!pipeRegistered_ || !centralManager_ || centralManager_->state() != platform::kBluetoothStatePoweredOn ||
      isPipeConnectingOrConnected_) {
    return;
  }
  // The peripheral is kept, so a retry skips the lookup. An identifier that does not parse as a
  // UUID, or a device the central does not return, ends the attempt before the flag is set, and a
  // later call can try again.
  if (!pipePeripheral_) {
    const std::optional<std::string> identifier = pairedDevice();
    const std::optional<platform::RadioUUID> uuid =
        identifier ? platform::RadioUUID::fromString(*identifier) : std::nullopt;
    if (!uuid) return;
    const std::vector<std::shared_ptr<platform::BluetoothPeripheral>> found =
        centralManager_->retrievePeripheralsWithIdentifiers({*uuid});
    if (found.empty() || !found.front()) return;
    pipePeripheral_ = found.front();
  }
  QLLog(kBTLinkManagerLog, "connecting to %@", pipePeripheral_->identifier().string());
  centralManager_->connectPeripheral(pipePeripheral_);
  isPipeConnectingOrConnected_ = true;
}

void HVXBTLinkManager::connectionEnded(const char* how) {
  // The flag must fall first, because _connectNow returns while it is set. The delay is taken
  // before the count goes up, so the first loss is retried at once and the next ones after 1, 2
  // and 4 s, until linkForPipe sets the count back to zero.
  isPipeConnectingOrConnected_ = false;
  const double delay = btReconnectDelay(reconnectFailures_);
  ++reconnectFailures_;
  QLLog(kBTLinkManagerLog, "connection %s; next request in %.0f s", how, delay);
  if (delay <= 0) {
    _connectNow();
    return;
  }
  // Replaces a retry that is still waiting, so that only one is pending at a time.
  if (reconnectTimer_) reconnectTimer_->invalidate();
  reconnectTimer_ = platform::Timer::start(managerQueue_, delay, 0, [weak = weak_from_this()] {
    if (const std::shared_ptr<HVXBTLinkManager> self = weak.lock()) self->_connectNow();
  });
}

void HVXBTLinkManager::centralManagerDidUpdateState(platform::BluetoothCentralService& central) {
  const int64_t state = central.state();
  QLLog(kBTLinkManagerLog, "central state %lld", state);
  if (state == platform::kBluetoothStatePoweredOn) {
    _connectNow();
    return;
  }
  // States are compared by their order. From powered off downwards a request no longer counts as
  // outstanding, so the next power-on can make a new one; from unauthorized downwards the
  // peripheral is dropped too and must be looked up again.
  if (state <= platform::kBluetoothStatePoweredOff) isPipeConnectingOrConnected_ = false;
  if (state <= platform::kBluetoothStateUnauthorized) pipePeripheral_.reset();
}

void HVXBTLinkManager::centralManagerDidConnectPeripheral(
    platform::BluetoothCentralService&, const std::shared_ptr<platform::BluetoothPeripheral>& peripheral) {
  // A connected peripheral is not a link yet. That is made when its pipe arrives in
  // pipeManagerDidConnectPipe.
  QLLog(kBTLinkManagerLog, "connected to %@", peripheral ? peripheral->identifier().string() : std::string());
}

void HVXBTLinkManager::centralManagerDidFailToConnectPeripheralError(
    platform::BluetoothCentralService&, const std::shared_ptr<platform::BluetoothPeripheral>&,
    const std::optional<HVXError>&) {
  connectionEnded("failed");
}

void HVXBTLinkManager::centralManagerDidDisconnectPeripheralError(platform::BluetoothCentralService&,
                                                                  const std::shared_ptr<platform::BluetoothPeripheral>&,
                                                                  const std::optional<HVXError>&) {
  connectionEnded("lost");
}

// ---- pipes ----

void HVXBTLinkManager::pipeManagerDidUpdateState(platform::BluetoothPipeService& pipes) {
  const int64_t state = pipes.state();
  QLLog(kBTLinkManagerLog, "pipe service state %lld", state);
  if (state == platform::kBluetoothStatePoweredOn) {
    // Only asks for the registration. pipeRegistered_ turns true in the registration callback, and
    // until then _connectNow holds back.
    if (!pipeRegistered_) {
      pipes.registerEndpointTypePriorityTransport(kPipeEndpoint, kEndpointTypeServer, kEndpointPriorityMedium,
                                                  useCordrelChannel_ ? platform::BluetoothPipeTransport::kernelChannel
                                                                     : platform::BluetoothPipeTransport::stream);
    }
    {
      // The lock covers just the flag. The delegate is called outside it, since it may ask
      // isPoweredOn(), which takes the same mutex.
      std::lock_guard lock(mutex_);
      isPoweredOn_ = true;
    }
    if (std::shared_ptr<HVXBTLinkManagerDelegate> delegate = delegate_.lock()) {
      delegate->managerDidPowerStateChange(*this, true);
    }
    return;
  }
  if (state > platform::kBluetoothStatePoweredOff) return;
  // With the map empty, a later disconnect of these pipes finds no entry and reports nothing. The
  // delegate learns of the loss from the power change instead.
  emptyLinks();
  {
    std::lock_guard lock(mutex_);
    isPoweredOn_ = false;
  }
  if (std::shared_ptr<HVXBTLinkManagerDelegate> delegate = delegate_.lock()) {
    delegate->managerDidPowerStateChange(*this, false);
  }
  // Forgetting the registration makes the next power-on register the endpoint again. In a state
  // above unauthorized it is kept, and power-on then skips that step.
  if (state <= platform::kBluetoothStateUnauthorized) pipeRegistered_ = false;
}

void HVXBTLinkManager::pipeManagerDidRegisterEndpointError(platform::BluetoothPipeService&, const std::string& endpoint,
                                                           const std::optional<HVXError>& error) {
  QLLog(kBTLinkManagerLog, "endpoint %@ registered%s", endpoint, error ? " (with an error)" : "");
  pipeRegistered_ = true;
  // Central power and endpoint registration can come in either order, so both callbacks try to
  // connect.
  _connectNow();
}

void HVXBTLinkManager::pipeManagerDidUnregisterEndpoint(platform::BluetoothPipeService& pipes,
                                                        const std::string& endpoint) {
  if (endpoint != kPipeEndpoint) return;
  QLLog(kBTLinkManagerLog, "endpoint %@ unregistered; registering it again", endpoint);
  pipes.registerEndpointTypePriority(kPipeEndpoint, kEndpointTypeServer, kEndpointPriorityMedium);
}

std::shared_ptr<HVXBTLink> HVXBTLinkManager::linkForPipe(const std::shared_ptr<platform::BluetoothPipe>& pipe,
                                                         const std::string& identifier) {
  std::shared_ptr<HVXBTLink> link = HVXBTLink::initWithPipeUseCordrelChannelWithDeviceUniqueIDCbuuid(
      pipe, useCordrelChannel_, std::nullopt, identifier);
  if (!link) return nullptr;
  // The key is the identifier as the peer gives it, not as the pairing spells it, because the
  // disconnect handler looks the link up with the peer's string. A new pipe from the same peer
  // replaces the earlier entry.
  linkIDToLink_[identifier] = link;
  reconnectFailures_ = 0;  // a pipe came: the next loss retries at once
  return link;
}

void HVXBTLinkManager::pipeManagerDidConnectPipe(platform::BluetoothPipeService&,
                                                 const std::shared_ptr<platform::BluetoothPipe>& pipe) {
  if (!pipe || pipe->name() != kPipeEndpoint) return;
  const std::shared_ptr<platform::BluetoothPipePeer> peer = pipe->peer();
  const std::optional<std::string> identifier = peer ? peer->identifier() : std::nullopt;
  if (!identifier) return;
  const std::optional<std::string> paired = pairedDevice();
  // During local setup the final device is not known, so the pipe is held, and kept alive, until
  // updatePairedDevice can compare it.
  if (paired == std::optional<std::string>(kLocalSetupStarted)) {
    pendingPipes_.push_back(pipe);
    return;
  }
  if (!paired || !hvx::asciiEqualIgnoringCase(*identifier, *paired)) {
    QLLog(kBTLinkManagerLog, "ignoring a pipe of %@", *identifier);
    return;
  }
  const std::shared_ptr<HVXBTLink> link = linkForPipe(pipe, *identifier);
  if (!link) return;
  QLLog(kBTLinkManagerLog, "pipe of %@ connected", *identifier);
  if (std::shared_ptr<HVXBTLinkManagerDelegate> delegate = delegate_.lock())
    delegate->managerLinkDidConnect(*this, link);
  // Sent after the delegate has the link, so that the new pipe gets the current requirements
  // without waiting for a preference change.
  _setLinkPreferences();
}

void HVXBTLinkManager::pipeManagerDidDisconnectPipeError(platform::BluetoothPipeService&,
                                                         const std::shared_ptr<platform::BluetoothPipe>& pipe,
                                                         const std::optional<HVXError>&) {
  if (!pipe || pipe->name() != kPipeEndpoint) return;
  const std::shared_ptr<platform::BluetoothPipePeer> peer = pipe->peer();
  const std::optional<std::string> identifier = peer ? peer->identifier() : std::nullopt;
  if (!identifier) return;
  // No entry means that the link was already dropped, for example at power off, and no disconnect
  // is reported. Reconnecting is not begun here but by the central's own disconnect callback.
  const auto found = linkIDToLink_.find(*identifier);
  if (found == linkIDToLink_.end()) return;
  // This reference keeps the link alive for the delegate call after the map has let go of it.
  const std::shared_ptr<HVXBTLink> link = found->second;
  linkIDToLink_.erase(found);
  QLLog(kBTLinkManagerLog, "pipe of %@ disconnected", *identifier);
  if (std::shared_ptr<HVXBTLinkManagerDelegate> delegate = delegate_.lock()) {
    delegate->managerLinkDidDisconnect(*this, link);
  }
}

}  // namespace hvx::links
