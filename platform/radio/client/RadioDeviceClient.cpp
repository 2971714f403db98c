#include "platform/radio/client/RadioDeviceClient.h"

#include <algorithm>
#include <cmath>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "platform/log/QLLog.h"
#include "platform/radio/client/RadioDeviceServices.h"
#include "platform/radio/client/RadioLog.h"

namespace platform {

namespace {

// Absent text means success or an ordinary end, so the delegate gets no error: a disconnect
// without a reason yields nullopt, one with the reason "timeout" yields an error whose description
// is "timeout".
std::optional<HVXError> errorFrom(int64_t code, const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return radioError(code, *text);
}

}  // namespace

// The text goes under the standard description key, so callers of the delegate methods can read it
// as the error's description. The domain is the same for all three services.
HVXError radioError(int64_t code, const std::string& text) {
  hvx::ValueDictionary info;
  info.set(kHVXErrorDescriptionKey, hvx::Value(text));
  return HVXError(RZVelithErrorDomain, code, std::move(info));
}

std::shared_ptr<RadioDeviceClient> RadioDeviceClient::make(std::string identifier, TransportMaker makeTransport,
                                                           bool reconnects) {
  std::shared_ptr<RadioDeviceClient> client(
      new RadioDeviceClient(std::move(identifier), std::move(makeTransport), reconnects));
  client->queue_.async([weak = client->weak_from_this()] {
    if (const auto self = weak.lock()) self->connect();
  });
  return client;
}

std::shared_ptr<RadioDeviceClient> RadioDeviceClient::create(std::string identifier, TransportMaker makeTransport) {
  return make(std::move(identifier), std::move(makeTransport), true);
}

std::shared_ptr<RadioDeviceClient> RadioDeviceClient::create(std::string identifier,
                                                             std::shared_ptr<RadioTransport> transport) {
  return make(
      std::move(identifier), [transport = std::move(transport)]() mutable { return std::exchange(transport, nullptr); },
      false);
}

double RadioDeviceClient::reconnectDelay(int failures) {
  if (failures <= 0) return 0;
  return std::min(kReconnectFirstDelaySeconds * std::ldexp(1.0, std::min(failures - 1, 16)), kReconnectMaxDelaySeconds);
}

RadioDeviceClient::RadioDeviceClient(std::string identifier, TransportMaker makeTransport, bool reconnects)
    : identifier_(std::move(identifier)),
      makeTransport_(std::move(makeTransport)),
      reconnects_(reconnects),
      queue_(Queue::serial("com.vexlo.hvx.radio", QualityOfService::UserInitiated)) {}

RadioDeviceClient::~RadioDeviceClient() {
  if (reconnectTimer_) reconnectTimer_->invalidate();
  // The transport's handlers hold this client weakly; closing it stops its watch.
  if (transport_) queue_.async([transport = std::move(transport_)] { transport->close(); });
}

void RadioDeviceClient::connect() {
  const Phase phase = phase_.load();
  if (phase == Phase::gone) return;  // shut down before this attempt
  const bool rejoining = phase != Phase::starting;
  if (transport_) transport_->close();
  transport_ = makeTransport_ ? makeTransport_() : nullptr;
  if (!transport_) {
    lost("no radio to try again", true);
    return;
  }
  const uint64_t attempt = ++attempt_;
  RadioTransport::Handlers handlers;
  handlers.onMessage = [weak = weak_from_this(), attempt](radio::RadioMessage message, hvx::UniqueFd descriptor) {
    if (const auto self = weak.lock()) self->received(attempt, std::move(message), std::move(descriptor));
  };
  handlers.onEnded = [weak = weak_from_this(), attempt](const std::string& reason) {
    const auto self = weak.lock();
    if (self && self->attempt_ == attempt) self->lost(reason, !self->reconnects_);
  };
  std::string error;
  if (!transport_->start(queue_, std::move(handlers), &error)) {
    transport_.reset();
    QLWarn(kRadioLog, "Radio: cannot reach the radio for %@: %@", identifier_, error);
    lost(error, !reconnects_);
    return;
  }
  if (rejoining) phase_ = Phase::rejoining;
  send(radio::RadioHello{identifier_});
  if (rejoining) askAgainForWhatClientsHold();
}

void RadioDeviceClient::askAgainForWhatClientsHold() {
  for (const auto& [endpoint, request] : endpoints_) send(request);
  for (const auto& [type, request] : advertising_) send(request);
  for (const auto& [type, request] : scanning_) send(request);
}

void RadioDeviceClient::shutdown() {
  perform([](RadioDeviceClient& self) {
    if (self.transport_) self.transport_->close();
    self.lost("shut down", true);
  });
}

int64_t RadioDeviceClient::leState() const {
  switch (phase_.load()) {
    case Phase::starting: return RZVelithStateUnknown;
    case Phase::rejoining:
    case Phase::away:
    case Phase::gone: return RZVelithStatePoweredOff;
    case Phase::ready: break;
  }
  return leOn_.load() ? RZVelithStatePoweredOn : RZVelithStatePoweredOff;
}

int64_t RadioDeviceClient::classicState() const {
  switch (phase_.load()) {
    case Phase::starting: return kBluetoothStateUnknown;
    case Phase::rejoining:
    case Phase::away: return kBluetoothStatePoweredOff;
    case Phase::gone: return kBluetoothStateUnsupported;
    case Phase::ready: break;
  }
  return classicOn_.load() ? kBluetoothStatePoweredOn : kBluetoothStatePoweredOff;
}

// Gives the same object for the same identifier text as long as this client lives, so callers can
// compare peripherals by pointer. The lock is needed because service objects may call this from
// their own threads while the queue's handlers call it too.
std::shared_ptr<BluetoothPeripheral> RadioDeviceClient::peripheral(const std::string& identifier) {
  std::lock_guard lock(peripheralsMutex_);
  std::shared_ptr<BluetoothPeripheral>& slot = peripherals_[identifier];
  if (!slot) {
    const auto uuid = RadioUUID::fromString(identifier);
    // Text that is not a UUID still gets an object, carrying a default RadioUUID, so the result is
    // not null.
    slot = std::make_shared<BluetoothPeripheral>(uuid.value_or(RadioUUID()));
  }
  return slot;
}

void RadioDeviceClient::perform(hvx::UniqueFunction<void(RadioDeviceClient&)> work) {
  // The weak capture means queued work does not prolong the client's life; work still waiting when
  // the client is destroyed is dropped. The lambda is mutable because the move-only function is
  // called from inside it.
  queue_.async([weak = weak_from_this(), work = std::move(work)]() mutable {
    if (const auto self = weak.lock()) work(*self);
  });
}

void RadioDeviceClient::send(const radio::RadioMessage& message) {
  if (gone() || !transport_) return;
  transport_->send(message);
}

// ---- clients ----

std::shared_ptr<RZVelith> RadioDeviceClient::makeVelith(std::weak_ptr<RZVelithDelegate> delegate, Queue queue) {
  // The service object holds this client strongly and the client keeps only a weak pointer back,
  // so dropping the service can release both.
  auto velith = std::make_shared<RadioDeviceVelith>(shared_from_this(),
                                                    RadioDelivery<RZVelithDelegate>(std::move(delegate), std::move(queue)));
  perform([velith](RadioDeviceClient& self) {
    self.velith_ = velith;
    // A service made while starting is told by the first state event or by the failure to start.
    // One made later would miss that news, so it is given its first state update here.
    if (self.phase_.load() != Phase::starting) velith->deliver([](RZVelithDelegate& d, RZVelith& v) { d.velithDidUpdateState(v); });
  });
  return velith;
}

std::shared_ptr<BluetoothCentralService> RadioDeviceClient::makeCentralService(
    std::weak_ptr<BluetoothCentralServiceDelegate> delegate, Queue queue) {
  auto central = std::make_shared<RadioDeviceCentral>(
      shared_from_this(), RadioDelivery<BluetoothCentralServiceDelegate>(std::move(delegate), std::move(queue)));
  perform([central](RadioDeviceClient& self) {
    // The newest service replaces the previous one as receiver of events. Connections already
    // recorded stay in centralConnections_ and from now on belong to the new receiver.
    self.central_ = central;
    if (self.phase_.load() != Phase::starting) {
      central->deliver([](BluetoothCentralServiceDelegate& d, BluetoothCentralService& c) { d.centralManagerDidUpdateState(c); });
    }
  });
  return central;
}

std::shared_ptr<BluetoothPipeService> RadioDeviceClient::makePipeService(
    std::weak_ptr<BluetoothPipeServiceDelegate> delegate, Queue queue) {
  auto pipes = std::make_shared<RadioDevicePipes>(
      shared_from_this(), RadioDelivery<BluetoothPipeServiceDelegate>(std::move(delegate), std::move(queue)));
  perform([pipes](RadioDeviceClient& self) {
    self.pipes_ = pipes;
    if (self.phase_.load() != Phase::starting) {
      pipes->deliver([](BluetoothPipeServiceDelegate& d, BluetoothPipeService& p) { d.pipeManagerDidUpdateState(p); });
    }
  });
  return pipes;
}

// ---- requests from the clients (on the queue) ----

void RadioDeviceClient::velithRequest(RadioDeviceVelith& velith, radio::RadioMessage message) {
  const bool current = velith_.lock().get() == &velith;
  // A stop while the radio is away still holds: the next radio is not asked again for it.
  if (const auto* m = std::get_if<radio::LeAdvertiseStop>(&message)) advertising_.erase(m->type);
  if (const auto* m = std::get_if<radio::LeScanStop>(&message)) scanning_.erase(m->type);
  if (gone()) {
    // Nothing answers a request while the radio is away: answer it here.
    const HVXError error = radioError(RZVelithErrorRadioGone, "the radio is not there");
    if (const auto* connect = std::get_if<radio::LeConnect>(&message)) {
      if (const auto peer = RadioUUID::fromString(connect->peer)) {
        velith.deliver([p = *peer, error](RZVelithDelegate& d, RZVelith& v) { d.velithDidConnectToPeerError(v, p, error); });
      }
    } else if (const auto* advertise = std::get_if<radio::LeAdvertiseStart>(&message)) {
      velith.deliver([t = advertise->type, error](RZVelithDelegate& d, RZVelith& v) {
        d.velithDidFailToStartAdvertisingOfTypeWithError(v, t, error);
      });
    } else if (const auto* scan = std::get_if<radio::LeScanStart>(&message)) {
      velith.deliver([t = scan->type, error](RZVelithDelegate& d, RZVelith& v) {
        d.velithDidFailToStartScanningForTypeWithError(v, t, error);
      });
    }
    return;
  }
  if (!current) velith_ = velith.weak_from_this();  // an older client that speaks again takes the events
  if (const auto* m = std::get_if<radio::LeAdvertiseStart>(&message)) advertising_.insert_or_assign(m->type, *m);
  if (const auto* m = std::get_if<radio::LeScanStart>(&message)) scanning_.insert_or_assign(m->type, *m);
  send(message);
}

void RadioDeviceClient::velithSend(const std::shared_ptr<RadioDeviceVelith>& velith, RadioUUID peer, hvx::Data data) {
  if (gone()) {
    velith->deliver([peer, data = std::move(data)](RZVelithDelegate& d, RZVelith& v) {
      d.velithDidSendDataToPeerError(v, data, peer, radioError(RZVelithErrorRadioGone, "the radio is not there"));
    });
    return;
  }
  // A datagram of exactly the limit is still sent; one byte more is refused locally and never uses
  // up a send id.
  if (data.size() > radio::RadioWireLimits::kMaxDatagramLength) {
    velith->deliver([peer, data = std::move(data)](RZVelithDelegate& d, RZVelith& v) {
      d.velithDidSendDataToPeerError(v, data, peer, radioError(RZVelithErrorRefused, "datagram too long"));
    });
    return;
  }
  // Ids count up from 1 and tie each LeSent answer to its data and peer. With two sends in flight,
  // ids 1 and 2, an answer for 2 completes the second while the first stays pending.
  const uint64_t sendId = nextSendId_++;
  send(radio::LeSend{peer.string(), sendId, data});
  // The message got a copy of the data, so it can be moved only now. The entry keeps the velith
  // that sent it, because the completion must go to that one even if a newer one has taken over
  // the events.
  sends_.emplace(sendId, PendingSend{velith, peer, std::move(data)});
}

void RadioDeviceClient::velithInvalidated(RadioDeviceVelith& velith) {
  if (velith_.lock().get() != &velith) return;
  velith_.reset();
  for (const std::string& peer : leConnected_) send(radio::LeDisconnect{peer});
  for (const auto& [type, request] : advertising_) send(radio::LeAdvertiseStop{type});
  for (const auto& [type, request] : scanning_) send(radio::LeScanStop{type});
  leConnected_.clear();
  advertising_.clear();
  scanning_.clear();
}

void RadioDeviceClient::centralConnect(RadioDeviceCentral& central, const std::string& peripheral) {
  // Dropped without a callback, unlike velithRequest(); the central learns of the loss from its
  // state update.
  if (gone()) return;
  central_ = central.weak_from_this();
  // Kept from the request onwards, so invalidating the central also cancels attempts that have not
  // connected yet.
  centralConnections_.insert(peripheral);
  send(radio::CentralConnect{peripheral});
}

void RadioDeviceClient::centralCancel(RadioDeviceCentral&, const std::string& peripheral) {
  if (gone()) return;
  centralConnections_.erase(peripheral);
  send(radio::CentralCancel{peripheral});
}

void RadioDeviceClient::centralInvalidated(RadioDeviceCentral& central) {
  if (central_.lock().get() != &central) return;
  central_.reset();
  // Covers both open connections and unanswered attempts, as both sit in this set.
  for (const std::string& peripheral : centralConnections_) send(radio::CentralCancel{peripheral});
  centralConnections_.clear();
}

void RadioDeviceClient::pipeRegister(const std::shared_ptr<RadioDevicePipes>& pipes, radio::PipeRegister request) {
  if (gone()) {
    pipes->deliver([endpoint = request.endpoint](BluetoothPipeServiceDelegate& d, BluetoothPipeService& p) {
      d.pipeManagerDidRegisterEndpointError(p, endpoint, radioError(RZVelithErrorRadioGone, "the radio is not there"));
    });
    return;
  }
  pipes_ = pipes;
  endpoints_.insert_or_assign(request.endpoint, request);
  send(request);
}

void RadioDeviceClient::pipeRequest(RadioDevicePipes&, radio::RadioMessage message) {
  if (const auto* m = std::get_if<radio::PipeUnregister>(&message)) endpoints_.erase(m->endpoint);
  if (gone()) return;
  send(message);
}

void RadioDeviceClient::pipesInvalidated(RadioDevicePipes& pipes) {
  if (pipes_.lock().get() != &pipes) return;
  pipes_.reset();
  for (const auto& [endpoint, request] : endpoints_) send(radio::PipeUnregister{endpoint});
  endpoints_.clear();
  openPipes_.clear();
}

// ---- the radio's messages (on the queue) ----

void RadioDeviceClient::received(uint64_t attempt, radio::RadioMessage message, hvx::UniqueFd descriptor) {
  if (attempt != attempt_ || gone()) return;  // an earlier transport's, or after the loss
  if (auto* connected = std::get_if<radio::PipeConnected>(&message)) {
    handle(*connected, std::move(descriptor));
    return;
  }
  const Phase phase = phase_.load();
  if ((phase == Phase::starting || phase == Phase::rejoining) && !std::holds_alternative<radio::RadioHelloAnswer>(message) &&
      !std::holds_alternative<radio::RadioStateEvent>(message)) {
    QLWarn(kRadioLog, "Radio: %@ before the hello answer, ignored", radio::radioMessageOp(message));
    return;
  }
  std::visit([this](const auto& m) { handle(m); }, message);
}

void RadioDeviceClient::lost(const std::string& reason, bool forGood) {
  const Phase before = phase_.load();
  if (before == Phase::gone) return;
  if (forGood || before == Phase::ready || before == Phase::rejoining) {
    QLWarn(kRadioLog, "Radio: the radio of %@ went away: %@", identifier_, reason);
  }
  phase_ = forGood ? Phase::gone : Phase::away;
  if (transport_) {
    transport_->close();
    transport_.reset();
  }
  // Every send gets its one completion.
  for (auto& [id, pending] : sends_) {
    if (const auto velith = pending.velith.lock()) {
      velith->deliver([peer = pending.peer, data = std::move(pending.data)](RZVelithDelegate& d, RZVelith& v) {
        d.velithDidSendDataToPeerError(v, data, peer, radioError(RZVelithErrorRadioGone, "the radio went away"));
      });
    }
  }
  sends_.clear();
  if (const auto pipes = pipes_.lock()) {
    for (auto& [id, pipe] : openPipes_) {
      pipes->deliver([pipe = pipe](BluetoothPipeServiceDelegate& d, BluetoothPipeService& p) {
        d.pipeManagerDidDisconnectPipeError(p, pipe, radioError(RZVelithErrorRadioGone, "the radio went away"));
      });
    }
  }
  openPipes_.clear();
  leConnected_.clear();
  centralConnections_.clear();
  hostStates_.clear();
  if (forGood) {
    if (reconnectTimer_) reconnectTimer_->invalidate();
    advertising_.clear();
    scanning_.clear();
    endpoints_.clear();
  }
  // Each radio is reported off once per loss, and Unsupported once it is gone for good.
  if (forGood || (before != Phase::away && before != Phase::rejoining)) stateChanged();
  if (forGood) return;
  const double delay = reconnectDelay(failures_++);
  QLLog(kRadioLog, "Radio: trying the radio of %@ again in %.0f s", identifier_, delay);
  if (reconnectTimer_) reconnectTimer_->invalidate();
  reconnectTimer_ = Timer::start(queue_, delay, 0, [weak = weak_from_this()] {
    if (const auto self = weak.lock()) self->connect();
  });
}

void RadioDeviceClient::stateChanged() {
  if (const auto velith = velith_.lock()) velith->deliver([](RZVelithDelegate& d, RZVelith& v) { d.velithDidUpdateState(v); });
  if (const auto central = central_.lock()) {
    central->deliver([](BluetoothCentralServiceDelegate& d, BluetoothCentralService& c) { d.centralManagerDidUpdateState(c); });
  }
  if (const auto pipes = pipes_.lock()) {
    pipes->deliver([](BluetoothPipeServiceDelegate& d, BluetoothPipeService& p) { d.pipeManagerDidUpdateState(p); });
  }
}

void RadioDeviceClient::handle(const radio::RadioHelloAnswer& m) {
  if (!m.accepted) {
    QLWarn(kRadioLog, "Radio: the radio refused %@: %@", identifier_, m.error.value_or("no reason"));
    lost("the hello was refused", true);  // what was asked meanwhile completes now
    return;
  }
  failures_ = 0;  // the next loss tries again at once
  QLLog(kRadioLog, "Radio: %@ joined the radio", m.identifier);
}

void RadioDeviceClient::handle(const radio::RadioStateEvent& m) {
  // The old values are taken before the flags change, as the comparison below decides who is told.
  // Going from starting to ready with le true turns Unknown into PoweredOn and notifies; a repeat
  // of the same event changes nothing and stays quiet.
  const int64_t le = leState();
  const int64_t classic = classicState();
  leOn_ = m.le;
  classicOn_ = m.classic;
  // Stored after both flags, so another thread that reads ready in a getter also reads flags the
  // radio has really sent.
  phase_ = Phase::ready;
  if (!m.le) {
    leConnected_.clear();
  }
  if (!m.classic) {
    // With classic off the radio's connections are over, so a later invalidation must not cancel
    // them again.
    centralConnections_.clear();
  }
  if (leState() != le) {
    if (const auto velith = velith_.lock()) velith->deliver([](RZVelithDelegate& d, RZVelith& v) { d.velithDidUpdateState(v); });
  }
  if (classicState() != classic) {
    if (const auto central = central_.lock()) {
      central->deliver([](BluetoothCentralServiceDelegate& d, BluetoothCentralService& c) { d.centralManagerDidUpdateState(c); });
    }
    if (const auto pipes = pipes_.lock()) {
      pipes->deliver([](BluetoothPipeServiceDelegate& d, BluetoothPipeService& p) { d.pipeManagerDidUpdateState(p); });
    }
  }
}

void RadioDeviceClient::handle(const radio::RadioErrorEvent& m) {
  QLWarn(kRadioLog, "Radio: the radio refused %@: %@", m.op.value_or("a request"), m.error);
}

void RadioDeviceClient::handle(const radio::LeConnected& m) {
  const auto peer = RadioUUID::fromString(m.peer);
  if (!peer) return;
  // Stored in the form peer->string() gives, which is also what LeDisconnected erases by. A failed
  // attempt is reported to the delegate but not recorded.
  if (!m.error) leConnected_.insert(peer->string());
  if (const auto velith = velith_.lock()) {
    velith->deliver([p = *peer, error = errorFrom(RZVelithErrorNoPeer, m.error)](RZVelithDelegate& d, RZVelith& v) {
      d.velithDidConnectToPeerError(v, p, error);
    });
  }
}

void RadioDeviceClient::handle(const radio::LeDisconnected& m) {
  const auto peer = RadioUUID::fromString(m.peer);
  if (!peer) return;
  leConnected_.erase(peer->string());
  if (const auto velith = velith_.lock()) {
    velith->deliver([p = *peer, error = errorFrom(RZVelithErrorConnectionLost, m.reason)](RZVelithDelegate& d, RZVelith& v) {
      d.velithDidDisconnectFromPeerError(v, p, error);
    });
  }
}

void RadioDeviceClient::handle(const radio::LeSent& m) {
  const auto found = sends_.find(m.sendId);
  // An id that was already completed finds no entry, so a second answer for the same send is
  // ignored.
  if (found == sends_.end()) return;
  // Moved out before the erase, which destroys the map's entry.
  PendingSend pending = std::move(found->second);
  sends_.erase(found);
  if (const auto velith = pending.velith.lock()) {
    velith->deliver([peer = pending.peer, data = std::move(pending.data),
                     error = errorFrom(RZVelithErrorNotConnected, m.error)](RZVelithDelegate& d, RZVelith& v) {
      d.velithDidSendDataToPeerError(v, data, peer, error);
    });
  }
}

void RadioDeviceClient::handle(const radio::LeReceived& m) {
  const auto peer = RadioUUID::fromString(m.peer);
  if (!peer) return;
  if (const auto velith = velith_.lock()) {
    velith->deliver([p = *peer, data = m.data](RZVelithDelegate& d, RZVelith& v) { d.velithDidReceiveDataFromPeer(v, data, p); });
  }
}

void RadioDeviceClient::handle(const radio::LeAdvertiseStarted& m) {
  // Done before looking for a velith, so the record stays right when nobody is listening.
  if (m.error) advertising_.erase(m.type);
  const auto velith = velith_.lock();
  if (!velith) return;
  if (m.error) {
    velith->deliver([t = m.type, error = radioError(RZVelithErrorRefused, *m.error)](RZVelithDelegate& d, RZVelith& v) {
      d.velithDidFailToStartAdvertisingOfTypeWithError(v, t, error);
    });
  } else {
    velith->deliver([t = m.type](RZVelithDelegate& d, RZVelith& v) { d.velithDidStartAdvertisingOfTypeAdvertisingType(v, t); });
  }
}

void RadioDeviceClient::handle(const radio::LeAdvertiseStopped& m) {
  if (const auto velith = velith_.lock()) {
    // No record changes here: velithRequest() dropped the type when the stop was asked for.
    velith->deliver([t = m.type](RZVelithDelegate& d, RZVelith& v) { d.velithDidStopAdvertisingOfTypeAdvertisingType(v, t); });
  }
}

void RadioDeviceClient::handle(const radio::LeScanStarted& m) {
  if (m.error) scanning_.erase(m.type);
  const auto velith = velith_.lock();
  if (!velith) return;
  if (m.error) {
    velith->deliver([t = m.type, error = radioError(RZVelithErrorRefused, *m.error)](RZVelithDelegate& d, RZVelith& v) {
      d.velithDidFailToStartScanningForTypeWithError(v, t, error);
    });
  } else {
    velith->deliver([t = m.type](RZVelithDelegate& d, RZVelith& v) { d.velithDidStartScanningForTypeScanningType(v, t); });
  }
}

void RadioDeviceClient::handle(const radio::LeScanStopped& m) {
  if (const auto velith = velith_.lock()) {
    velith->deliver([t = m.type](RZVelithDelegate& d, RZVelith& v) { d.velithDidStopScanningForTypeScanningType(v, t); });
  }
}

void RadioDeviceClient::handle(const radio::LeDiscovered& m) {
  const auto peer = RadioUUID::fromString(m.peer);
  if (!peer) return;
  if (const auto velith = velith_.lock()) {
    velith->deliver([t = m.type, data = m.data, p = *peer](RZVelithDelegate& d, RZVelith& v) {
      d.velithDidDiscoverTypeWithDataFromPeer(v, t, data, p);
    });
  }
}

void RadioDeviceClient::handle(const radio::CentralRetrieved&) {}  // retrieval is answered locally

void RadioDeviceClient::handle(const radio::CentralConnected& m) {
  const auto central = central_.lock();
  if (!central) return;
  // The peripheral is looked up now, on the queue, and is the shared object that peripheral()
  // gives for this text. The connection was recorded by centralConnect().
  central->deliver([p = peripheral(m.peripheral)](BluetoothCentralServiceDelegate& d, BluetoothCentralService& c) {
    d.centralManagerDidConnectPeripheral(c, p);
  });
}

void RadioDeviceClient::handle(const radio::CentralConnectFailed& m) {
  // A failed attempt leaves nothing to cancel, so it goes out of the set even if no central is
  // left to hear of it.
  centralConnections_.erase(m.peripheral);
  const auto central = central_.lock();
  if (!central) return;
  central->deliver([p = peripheral(m.peripheral), error = radioError(RZVelithErrorNoPeer, m.error)](
                       BluetoothCentralServiceDelegate& d, BluetoothCentralService& c) {
    d.centralManagerDidFailToConnectPeripheralError(c, p, error);
  });
}

void RadioDeviceClient::handle(const radio::CentralDisconnected& m) {
  centralConnections_.erase(m.peripheral);
  const auto central = central_.lock();
  if (!central) return;
  central->deliver([p = peripheral(m.peripheral), error = errorFrom(RZVelithErrorConnectionLost, m.reason)](
                       BluetoothCentralServiceDelegate& d, BluetoothCentralService& c) {
    d.centralManagerDidDisconnectPeripheralError(c, p, error);
  });
}

void RadioDeviceClient::handle(const radio::PipeRegistered& m) {
  if (m.error) endpoints_.erase(m.endpoint);
  const auto pipes = pipes_.lock();
  if (!pipes) return;
  pipes->deliver([endpoint = m.endpoint, error = errorFrom(RZVelithErrorRefused, m.error)](BluetoothPipeServiceDelegate& d,
                                                                                         BluetoothPipeService& p) {
    d.pipeManagerDidRegisterEndpointError(p, endpoint, error);
  });
}

void RadioDeviceClient::handle(const radio::PipeUnregistered& m) {
  const auto pipes = pipes_.lock();
  if (!pipes) return;
  pipes->deliver([endpoint = m.endpoint](BluetoothPipeServiceDelegate& d, BluetoothPipeService& p) {
    d.pipeManagerDidUnregisterEndpoint(p, endpoint);
  });
}

void RadioDeviceClient::handle(const radio::PipeConnected& m, hvx::UniqueFd descriptor) {
  const auto pipes = pipes_.lock();
  // Without a pipe service the end is closed here, which the radio reports as the pipe's end.
  if (!pipes || !descriptor.valid() || phase_.load() != Phase::ready) return;
  // Host states are remembered by peer even with no pipe open, so a new pipe starts with the last
  // one told, or Unknown if there was none.
  const auto known = hostStates_.find(m.peer);
  auto peer = std::make_shared<RadioDevicePipePeer>(
      m.peer, known == hostStates_.end() ? kBluetoothHostStateUnknown : known->second, pipes->queue());
  auto pipe = std::make_shared<RadioDevicePipe>(m.endpoint, m.pipeId, std::move(peer), std::move(descriptor));
  // Entered before the delegate is told, so a disconnect or host state that follows at once finds
  // the pipe.
  openPipes_[m.pipeId] = pipe;
  pipes->deliver([pipe](BluetoothPipeServiceDelegate& d, BluetoothPipeService& p) { d.pipeManagerDidConnectPipe(p, pipe); });
}

void RadioDeviceClient::handle(const radio::PipeDisconnected& m) {
  const auto found = openPipes_.find(m.pipeId);
  if (found == openPipes_.end()) return;
  // Taken out of the map before the callback, so ended() cannot report the same pipe a second
  // time.
  std::shared_ptr<RadioDevicePipe> pipe = std::move(found->second);
  openPipes_.erase(found);
  const auto pipes = pipes_.lock();
  if (!pipes) return;
  pipes->deliver([pipe, error = errorFrom(RZVelithErrorConnectionLost, m.reason)](BluetoothPipeServiceDelegate& d,
                                                                                 BluetoothPipeService& p) {
    d.pipeManagerDidDisconnectPipeError(p, pipe, error);
  });
}

void RadioDeviceClient::handle(const radio::HostStateEvent& m) {
  const auto state = static_cast<int64_t>(m.state);
  hostStates_[m.peer] = state;
  // Each pipe has its own peer object, so two open pipes to one device both need the update.
  for (const auto& [id, pipe] : openPipes_) {
    if (pipe->devicePeer()->identifier() == m.peer) pipe->devicePeer()->setHostState(state);
  }
}

}  // namespace platform
