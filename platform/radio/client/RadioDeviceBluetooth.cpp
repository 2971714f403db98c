#include <utility>

#include "platform/radio/client/RadioDeviceServices.h"

namespace platform {

// ---- central ----

std::vector<std::shared_ptr<BluetoothPeripheral>> RadioDeviceCentral::retrievePeripheralsWithIdentifiers(
    const std::vector<RadioUUID>& identifiers) {
  std::vector<std::shared_ptr<BluetoothPeripheral>> found;
  // Results match the identifiers one for one and in order, repeated ones included.
  for (const RadioUUID& identifier : identifiers) found.push_back(device_->peripheral(identifier.string()));
  return found;
}

void RadioDeviceCentral::connectPeripheral(const std::shared_ptr<BluetoothPeripheral>& peripheral) {
  if (!peripheral) return;
  // Captures the identifier, not the peripheral, so a waiting task does not keep the peripheral
  // alive.
  device_->perform([self = shared_from_this(), id = peripheral->identifier().string()](RadioDeviceClient& device) {
    if (!self->delivery_.invalidated()) device.centralConnect(*self, id);
  });
}

void RadioDeviceCentral::cancelPeripheralConnection(const std::shared_ptr<BluetoothPeripheral>& peripheral) {
  if (!peripheral) return;
  device_->perform([self = shared_from_this(), id = peripheral->identifier().string()](RadioDeviceClient& device) {
    if (!self->delivery_.invalidated()) device.centralCancel(*self, id);
  });
}

void RadioDeviceCentral::invalidate() {
  // Marked before the task is handed over, so requests still waiting see it and do nothing. The
  // task itself makes no such check, since the mark is already set when it runs.
  delivery_.invalidate();
  device_->perform([self = shared_from_this()](RadioDeviceClient& device) { device.centralInvalidated(*self); });
}

// ---- pipes ----

uint64_t RadioDevicePipePeer::addHostStateObserver(HostStateObserver observer) {
  if (!observer) return 0;
  // Held across both storing the observer and reading the state. A concurrent setHostState()
  // therefore falls wholly before, and is told as the first report, or wholly after, and finds the
  // observer in the map; no state is missed or told twice.
  std::lock_guard lock(mutex_);
  const uint64_t token = nextToken_++;
  auto shared = std::make_shared<HostStateObserver>(std::move(observer));
  observers_.emplace(token, shared);
  // A state the radio told before the observer came is its first report.
  if (const int64_t state = hostState_.load(); state != kBluetoothHostStateUnknown) notify(shared, state);
  return token;
}

// Both callers hold mutex_, so the call is posted to the queue instead of being made here, under
// the lock.
void RadioDevicePipePeer::notify(const std::shared_ptr<HostStateObserver>& observer, int64_t state) {
  // Held weakly: an observer removed before its call runs is not called.
  queue_.async([weak = std::weak_ptr<HostStateObserver>(observer), state] {
    if (const auto call = weak.lock()) (*call)(state);
  });
}

void RadioDevicePipePeer::removeHostStateObserver(uint64_t token) {
  std::lock_guard lock(mutex_);
  // The map holds the lasting reference, so erasing it makes calls still queued find nothing. A
  // call already running has its own reference and finishes.
  observers_.erase(token);
}

void RadioDevicePipePeer::setHostState(int64_t state) {
  std::lock_guard lock(mutex_);
  // Stores the new state and compares the old one in a single step; a repeated state notifies
  // nobody.
  if (hostState_.exchange(state) == state) return;
  for (const auto& [token, observer] : observers_) notify(observer, state);
}

int RadioDevicePipe::outputStreamDescriptor() const {
  std::lock_guard lock(mutex_);
  // The descriptor is only lent: stream_ keeps it until closeStreams() resets it.
  return stream_.get();
}

void RadioDevicePipe::closeStreams() {
  std::lock_guard lock(mutex_);
  stream_.reset();
}

void RadioDevicePipes::registerEndpoint(radio::PipeRegister request) {
  device_->perform([self = shared_from_this(), request = std::move(request)](RadioDeviceClient& device) mutable {
    // Passes the shared pointer itself, where the other requests pass a reference. The lambda is
    // mutable so that the request can be moved out of it.
    if (!self->delivery_.invalidated()) device.pipeRegister(self, std::move(request));
  });
}

void RadioDevicePipes::registerEndpointTypePriorityTransport(const std::string& endpoint, int64_t type, int64_t priority,
                                                             BluetoothPipeTransport transport) {
  registerEndpoint(radio::PipeRegister{endpoint, type, priority,
                                       transport == BluetoothPipeTransport::kernelChannel ? "channel" : "stream"});
}

void RadioDevicePipes::registerEndpointTypePriority(const std::string& endpoint, int64_t type, int64_t priority) {
  // Names no transport, unlike the overload above, which sends "channel" or "stream".
  registerEndpoint(radio::PipeRegister{endpoint, type, priority, std::nullopt});
}

void RadioDevicePipes::unregisterEndpoint(const std::string& endpoint) {
  device_->perform([self = shared_from_this(), endpoint](RadioDeviceClient& device) {
    if (!self->delivery_.invalidated()) device.pipeRequest(*self, radio::PipeUnregister{endpoint});
  });
}

void RadioDevicePipes::setLinkRequirementsForPeerPacketsPerSecondInputBytesPerSecondOutputBytesPerSecond(
    const std::string& peer, uint32_t packetsPerSecond, uint32_t inputBytesPerSecond, uint32_t outputBytesPerSecond) {
  device_->perform([self = shared_from_this(),
                    request = radio::PipeLinkRequirements{peer, packetsPerSecond, inputBytesPerSecond,
                                                          outputBytesPerSecond}](RadioDeviceClient& device) {
    if (!self->delivery_.invalidated()) device.pipeRequest(*self, request);
  });
}

void RadioDevicePipes::invalidate() {
  delivery_.invalidate();
  device_->perform([self = shared_from_this()](RadioDeviceClient& device) { device.pipesInvalidated(*self); });
}

}  // namespace platform
