#include "platform/radio/fake/FakeRadioAir.h"

#include <sys/socket.h>

#include <utility>
#include <variant>

#include "platform/radio/fake/FakeRadioTransport.h"

namespace platform {

struct FakeRadioAir::Device {
  std::weak_ptr<FakeRadioTransport> transport;
  bool le = true;
  bool classic = true;
  std::set<std::string> leConnections;
  std::map<int64_t, hvx::Data> advertising;
  std::set<int64_t> scanning;
  std::map<std::string, bool> central;  // peripheral -> its link is up (else the request waits)
  std::set<std::string> endpoints;
  std::map<std::string, radio::PipeLinkRequirements> requirements;
};

std::shared_ptr<FakeRadioAir> FakeRadioAir::create() { return std::shared_ptr<FakeRadioAir>(new FakeRadioAir()); }

std::shared_ptr<RadioDeviceClient> FakeRadioAir::join(const std::string& identifier) {
  return RadioDeviceClient::create(identifier, std::make_shared<FakeRadioTransport>(weak_from_this()));
}

void FakeRadioAir::attach(const std::shared_ptr<FakeRadioTransport>&) {}

void FakeRadioAir::detach(FakeRadioTransport& transport) {
  std::lock_guard lock(mutex_);
  Device* device = find(transport.identifier());
  if (!device || device->transport.lock().get() != &transport) return;
  const std::string id = transport.identifier();
  endLe(*device, "disconnected");
  endClassic(*device, "disconnected");
  devices_.erase(id);
}

FakeRadioAir::Device* FakeRadioAir::find(const std::string& identifier) {
  const auto found = devices_.find(identifier);
  return found == devices_.end() ? nullptr : &found->second;
}

const FakeRadioAir::Device* FakeRadioAir::find(const std::string& identifier) const {
  const auto found = devices_.find(identifier);
  return found == devices_.end() ? nullptr : &found->second;
}

void FakeRadioAir::post(const std::string& device, radio::RadioMessage message, hvx::UniqueFd descriptor) {
  Device* target = find(device);
  if (!target) return;
  if (const auto transport = target->transport.lock()) transport->deliver(std::move(message), std::move(descriptor));
}

void FakeRadioAir::received(FakeRadioTransport& transport, const radio::RadioMessage& message) {
  std::lock_guard lock(mutex_);
  if (const auto* m = std::get_if<radio::RadioHello>(&message)) {
    hello(transport, *m);
    return;
  }
  Device* device = find(transport.identifier());
  if (!device || device->transport.lock().get() != &transport) {
    transport.deliver(radio::RadioErrorEvent{radio::radioMessageOp(message), "hello first"}, {});
    return;
  }
  handle(*device, message);
}

void FakeRadioAir::hello(FakeRadioTransport& transport, const radio::RadioHello& m) {
  const std::optional<std::string> id = radio::canonicalRadioIdentifier(m.identifier);
  if (!id || find(*id)) {
    transport.deliver(radio::RadioHelloAnswer{false, "", id ? "identifier in use" : "not a UUID"}, {});
    transport.endFromAir("refused");
    return;
  }
  transport.setIdentifier(*id);
  Device& device = devices_[*id];
  device.transport = transport.weak_from_this();
  transport.deliver(radio::RadioHelloAnswer{true, *id, std::nullopt}, {});
  transport.deliver(radio::RadioStateEvent{device.le, device.classic}, {});
  completeWaitingRequests();
}

void FakeRadioAir::handle(Device& device, const radio::RadioMessage& message) {
  const std::string self = device.transport.lock()->identifier();
  std::visit(
      [&](const auto& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, radio::LeConnect>) {
          leConnect(device, m.peer);
        } else if constexpr (std::is_same_v<M, radio::LeDisconnect>) {
          leDisconnect(device, m.peer);
        } else if constexpr (std::is_same_v<M, radio::LeSend>) {
          const std::string peer = radio::canonicalRadioIdentifier(m.peer).value_or(m.peer);
          if (!device.leConnections.count(peer)) {
            post(self, radio::LeSent{peer, m.sendId, std::string("not connected")});
            return;
          }
          post(self, radio::LeSent{peer, m.sendId, std::nullopt});
          post(peer, radio::LeReceived{self, m.data});
        } else if constexpr (std::is_same_v<M, radio::LeAdvertiseStart>) {
          advertise(device, m);
        } else if constexpr (std::is_same_v<M, radio::LeAdvertiseStop>) {
          device.advertising.erase(m.type);
          post(self, radio::LeAdvertiseStopped{m.type});
        } else if constexpr (std::is_same_v<M, radio::LeScanStart>) {
          scan(device, m);
        } else if constexpr (std::is_same_v<M, radio::LeScanStop>) {
          device.scanning.erase(m.type);
          post(self, radio::LeScanStopped{m.type});
        } else if constexpr (std::is_same_v<M, radio::CentralRetrieve>) {
          radio::CentralRetrieved answer{m.requestId, {}};
          for (const std::string& id : m.identifiers) {
            const auto canonical = radio::canonicalRadioIdentifier(id);
            if (canonical && find(*canonical)) answer.identifiers.push_back(*canonical);
          }
          post(self, std::move(answer));
        } else if constexpr (std::is_same_v<M, radio::CentralConnect>) {
          centralConnect(device, m.peripheral);
        } else if constexpr (std::is_same_v<M, radio::CentralCancel>) {
          centralCancel(device, m.peripheral);
        } else if constexpr (std::is_same_v<M, radio::PipeRegister>) {
          pipeRegister(device, m);
        } else if constexpr (std::is_same_v<M, radio::PipeUnregister>) {
          pipeUnregister(device, m.endpoint);
        } else if constexpr (std::is_same_v<M, radio::PipeLinkRequirements>) {
          const std::string peer = radio::canonicalRadioIdentifier(m.peer).value_or(m.peer);
          radio::PipeLinkRequirements recorded = m;
          recorded.peer = peer;
          device.requirements[peer] = recorded;
        } else {
          post(self, radio::RadioErrorEvent{radio::radioMessageOp(message), "not a device request"});
        }
      },
      message);
}

void FakeRadioAir::leConnect(Device& device, const std::string& peerText) {
  const std::string self = device.transport.lock()->identifier();
  const std::string peer = radio::canonicalRadioIdentifier(peerText).value_or(peerText);
  if (!device.le) {
    post(self, radio::LeConnected{peer, std::string("powered off")});
    return;
  }
  Device* other = find(peer);
  if (!other || !other->le || peer == self) {
    post(self, radio::LeConnected{peer, std::string("not in range")});
    return;
  }
  if (device.leConnections.count(peer)) {
    post(self, radio::LeConnected{peer, std::nullopt});
    return;
  }
  device.leConnections.insert(peer);
  other->leConnections.insert(self);
  post(self, radio::LeConnected{peer, std::nullopt});
  post(peer, radio::LeConnected{self, std::nullopt});
}

void FakeRadioAir::leDisconnect(Device& device, const std::string& peerText) {
  const std::string self = device.transport.lock()->identifier();
  const std::string peer = radio::canonicalRadioIdentifier(peerText).value_or(peerText);
  if (!device.leConnections.erase(peer)) {
    post(self, radio::LeDisconnected{peer, std::string("not connected")});
    return;
  }
  if (Device* other = find(peer)) other->leConnections.erase(self);
  post(self, radio::LeDisconnected{peer, std::nullopt});
  post(peer, radio::LeDisconnected{self, std::string("disconnected by peer")});
}

void FakeRadioAir::advertise(Device& device, const radio::LeAdvertiseStart& m) {
  const std::string self = device.transport.lock()->identifier();
  if (!device.le) {
    post(self, radio::LeAdvertiseStarted{m.type, std::string("powered off")});
    return;
  }
  device.advertising[m.type] = m.data;
  post(self, radio::LeAdvertiseStarted{m.type, std::nullopt});
  for (auto& [id, other] : devices_) {
    if (id != self && other.le && other.scanning.count(m.type)) post(id, radio::LeDiscovered{m.type, m.data, self});
  }
}

void FakeRadioAir::scan(Device& device, const radio::LeScanStart& m) {
  const std::string self = device.transport.lock()->identifier();
  if (!device.le) {
    post(self, radio::LeScanStarted{m.type, std::string("powered off")});
    return;
  }
  device.scanning.insert(m.type);
  post(self, radio::LeScanStarted{m.type, std::nullopt});
  for (auto& [id, other] : devices_) {
    if (id == self || !other.le) continue;
    const auto advertised = other.advertising.find(m.type);
    if (advertised != other.advertising.end()) post(self, radio::LeDiscovered{m.type, advertised->second, id});
  }
}

bool FakeRadioAir::linked(const std::string& a, const std::string& b) const {
  const Device* da = find(a);
  const Device* db = find(b);
  const auto up = [](const Device* d, const std::string& peer) {
    if (!d) return false;
    const auto found = d->central.find(peer);
    return found != d->central.end() && found->second;
  };
  return up(da, b) || up(db, a);
}

void FakeRadioAir::centralConnect(Device& device, const std::string& peripheralText) {
  const std::string self = device.transport.lock()->identifier();
  const std::string peripheral = radio::canonicalRadioIdentifier(peripheralText).value_or(peripheralText);
  if (!device.classic) {
    post(self, radio::CentralConnectFailed{peripheral, "powered off"});
    return;
  }
  if (peripheral == self) {
    post(self, radio::CentralConnectFailed{peripheral, "not a peer"});
    return;
  }
  if (device.central.count(peripheral) && device.central[peripheral]) {
    post(self, radio::CentralConnected{peripheral});
    return;
  }
  device.central[peripheral] = false;
  completeWaitingRequests();
}

void FakeRadioAir::completeWaitingRequests() {
  for (auto& [id, device] : devices_) {
    if (!device.classic) continue;
    for (auto& [peripheral, up] : device.central) {
      if (up) continue;
      const Device* other = find(peripheral);
      if (!other || !other->classic) continue;
      const bool wasLinked = linked(id, peripheral);
      up = true;
      post(id, radio::CentralConnected{peripheral});
      if (!wasLinked) openPipes(id, peripheral);
    }
  }
}

void FakeRadioAir::centralCancel(Device& device, const std::string& peripheralText) {
  const std::string self = device.transport.lock()->identifier();
  const std::string peripheral = radio::canonicalRadioIdentifier(peripheralText).value_or(peripheralText);
  const auto found = device.central.find(peripheral);
  if (found == device.central.end()) return;
  const bool held = found->second;
  device.central.erase(found);
  if (held) post(self, radio::CentralDisconnected{peripheral, std::string("cancelled")});
  if (held && !linked(self, peripheral)) {
    endPipesWhere([](const Pipe& p, const std::string& x, const std::string& y) {
      return (p.a == x && p.b == y) || (p.a == y && p.b == x);
    }, self, peripheral, "link ended");
  }
}

void FakeRadioAir::pipeRegister(Device& device, const radio::PipeRegister& m) {
  const std::string self = device.transport.lock()->identifier();
  if (!device.classic) {
    post(self, radio::PipeRegistered{m.endpoint, std::string("powered off")});
    return;
  }
  const bool added = device.endpoints.insert(m.endpoint).second;
  post(self, radio::PipeRegistered{m.endpoint, std::nullopt});
  if (!added) return;
  for (auto& [id, other] : devices_) {
    if (id != self && linked(self, id)) openPipes(self, id);
  }
}

void FakeRadioAir::pipeUnregister(Device& device, const std::string& endpoint) {
  const std::string self = device.transport.lock()->identifier();
  device.endpoints.erase(endpoint);
  for (auto it = pipes_.begin(); it != pipes_.end();) {
    const Pipe& p = it->second;
    if (p.endpoint == endpoint && (p.a == self || p.b == self)) {
      post(p.a, radio::PipeDisconnected{p.endpoint, p.b, p.id, std::string("unregistered")});
      post(p.b, radio::PipeDisconnected{p.endpoint, p.a, p.id, std::string("unregistered")});
      it = pipes_.erase(it);
    } else {
      ++it;
    }
  }
  post(self, radio::PipeUnregistered{endpoint});
}

void FakeRadioAir::openPipes(const std::string& a, const std::string& b) {
  Device* da = find(a);
  Device* db = find(b);
  if (!da || !db) return;
  for (const std::string& endpoint : da->endpoints) {
    if (!db->endpoints.count(endpoint)) continue;
    bool open = false;
    for (const auto& [id, p] : pipes_) {
      if (p.endpoint == endpoint && ((p.a == a && p.b == b) || (p.a == b && p.b == a))) open = true;
    }
    if (open) continue;
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) continue;
    const uint64_t id = nextPipeId_++;
    pipes_[id] = Pipe{id, endpoint, a, b};
    post(a, radio::PipeConnected{endpoint, b, id}, hvx::UniqueFd(ends[0]));
    post(b, radio::PipeConnected{endpoint, a, id}, hvx::UniqueFd(ends[1]));
    const auto stateOf = [this](const std::string& d) {
      const auto found = hostStates_.find(d);
      return found == hostStates_.end() ? radio::RadioHostState::awake : found->second;
    };
    post(a, radio::HostStateEvent{b, stateOf(b)});
    post(b, radio::HostStateEvent{a, stateOf(a)});
  }
}

void FakeRadioAir::endPipesWhere(bool (*match)(const Pipe&, const std::string&, const std::string&),
                                 const std::string& x, const std::string& y, const std::string& reason) {
  for (auto it = pipes_.begin(); it != pipes_.end();) {
    const Pipe& p = it->second;
    if (match(p, x, y)) {
      post(p.a, radio::PipeDisconnected{p.endpoint, p.b, p.id, reason});
      post(p.b, radio::PipeDisconnected{p.endpoint, p.a, p.id, reason});
      it = pipes_.erase(it);
    } else {
      ++it;
    }
  }
}

void FakeRadioAir::endLink(const std::string& a, const std::string& b, const std::string& reason) {
  if (!linked(a, b)) return;
  endPipesWhere([](const Pipe& p, const std::string& x, const std::string& y) {
    return (p.a == x && p.b == y) || (p.a == y && p.b == x);
  }, a, b, reason);
  for (const auto& [self, peer] : {std::pair{a, b}, std::pair{b, a}}) {
    Device* d = find(self);
    if (!d) continue;
    const auto found = d->central.find(peer);
    if (found == d->central.end() || !found->second) continue;
    found->second = false;  // waits again
    post(self, radio::CentralDisconnected{peer, reason});
  }
}

void FakeRadioAir::endLe(Device& device, const std::string& reason) {
  const std::string self = device.transport.lock() ? device.transport.lock()->identifier() : std::string();
  for (const std::string& peer : device.leConnections) {
    if (Device* other = find(peer)) other->leConnections.erase(self);
    post(peer, radio::LeDisconnected{self, reason});
    post(self, radio::LeDisconnected{peer, reason});
  }
  device.leConnections.clear();
  device.advertising.clear();
  device.scanning.clear();
}

void FakeRadioAir::endClassic(Device& device, const std::string& reason) {
  const std::string self = device.transport.lock() ? device.transport.lock()->identifier() : std::string();
  std::set<std::string> peers;
  for (const auto& [peer, up] : device.central) peers.insert(peer);
  for (auto& [id, other] : devices_) {
    if (other.central.count(self)) peers.insert(id);
  }
  for (const std::string& peer : peers) endLink(self, peer, reason);
  // Its own requests end with its radio; the others' wait for it again.
  device.central.clear();
  endPipesWhere([](const Pipe& p, const std::string& x, const std::string&) { return p.a == x || p.b == x; }, self, self,
                reason);
}

// ---- scripting ----

void FakeRadioAir::setPower(const std::string& id, bool le, bool classic, bool on) {
  std::lock_guard lock(mutex_);
  Device* device = find(radio::canonicalRadioIdentifier(id).value_or(id));
  if (!device) return;
  if (le && device->le != on) {
    device->le = on;
    if (!on) endLe(*device, "powered off");
  }
  if (classic && device->classic != on) {
    device->classic = on;
    if (!on) {
      endClassic(*device, "powered off");
      device->endpoints.clear();
    }
  }
  if (const auto transport = device->transport.lock()) transport->deliver(radio::RadioStateEvent{device->le, device->classic}, {});
  if (on) completeWaitingRequests();
}

void FakeRadioAir::setHostState(const std::string& id, radio::RadioHostState state) {
  std::lock_guard lock(mutex_);
  const std::string self = radio::canonicalRadioIdentifier(id).value_or(id);
  hostStates_[self] = state;
  for (const auto& [other, device] : devices_) {
    if (other != self) post(other, radio::HostStateEvent{self, state});
  }
}

void FakeRadioAir::disconnect(const std::string& aText, const std::string& bText) {
  std::lock_guard lock(mutex_);
  const std::string a = radio::canonicalRadioIdentifier(aText).value_or(aText);
  const std::string b = radio::canonicalRadioIdentifier(bText).value_or(bText);
  Device* da = find(a);
  Device* db = find(b);
  if (!da || !db) return;
  if (da->leConnections.erase(b)) {
    db->leConnections.erase(a);
    post(a, radio::LeDisconnected{b, std::string("disconnected")});
    post(b, radio::LeDisconnected{a, std::string("disconnected")});
  }
  endLink(a, b, "disconnected");
  da->central.erase(b);
  db->central.erase(a);
}

void FakeRadioAir::dropDevice(const std::string& id) {
  std::shared_ptr<FakeRadioTransport> transport;
  {
    std::lock_guard lock(mutex_);
    const std::string self = radio::canonicalRadioIdentifier(id).value_or(id);
    Device* device = find(self);
    if (!device) return;
    transport = device->transport.lock();
    endLe(*device, "disconnected");
    endClassic(*device, "disconnected");
    devices_.erase(self);
  }
  if (transport) transport->endFromAir("the radio went away");
}

std::vector<std::string> FakeRadioAir::leConnections(const std::string& id) const {
  std::lock_guard lock(mutex_);
  const Device* device = find(radio::canonicalRadioIdentifier(id).value_or(id));
  if (!device) return {};
  return {device->leConnections.begin(), device->leConnections.end()};
}

std::optional<radio::PipeLinkRequirements> FakeRadioAir::linkRequirements(const std::string& id,
                                                                          const std::string& peer) const {
  std::lock_guard lock(mutex_);
  const Device* device = find(radio::canonicalRadioIdentifier(id).value_or(id));
  if (!device) return std::nullopt;
  const auto found = device->requirements.find(radio::canonicalRadioIdentifier(peer).value_or(peer));
  if (found == device->requirements.end()) return std::nullopt;
  return found->second;
}

std::vector<std::string> FakeRadioAir::endpoints(const std::string& id) const {
  std::lock_guard lock(mutex_);
  const Device* device = find(radio::canonicalRadioIdentifier(id).value_or(id));
  if (!device) return {};
  return {device->endpoints.begin(), device->endpoints.end()};
}

size_t FakeRadioAir::openPipeCount() const {
  std::lock_guard lock(mutex_);
  return pipes_.size();
}

}  // namespace platform
