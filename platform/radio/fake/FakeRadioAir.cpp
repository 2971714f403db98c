/*
 * Simulates a radio between devices in one process: requests change tables under one lock, and the
 * results are queued as messages to the devices concerned. A transport's first message has to be a
 * hello, which claims an identifier and creates its Device entry; later requests go from
 * received() through handle() to the LE, classic or pipe helpers. Connections, links and pipes are
 * keyed by ordered identifier pairs, while scans, advertisements, registered endpoints and
 * connection requests belong to the Device. Joining, switching power on and registering an
 * endpoint re-check what was waiting, so two devices may make their requests in either order.
 */
#include "platform/radio/fake/FakeRadioAir.h"

#include <sys/socket.h>

#include <type_traits>
#include <utility>
#include <variant>

#include "platform/radio/fake/FakeRadioTransport.h"

namespace platform {

namespace {

// Text that does not parse as an identifier is returned unchanged. It then matches no device,
// because hello() admits only canonical identifiers as keys, and the request ends in an ordinary
// "not in range" or "not connected" answer.
std::string canonical(const std::string& text) { return radio::canonicalRadioIdentifier(text).value_or(text); }

// Call it only for a pair that contains `side`: with an unrelated identifier it returns
// pair.first. The result refers into `pair` and lives no longer than it.
const std::string& otherEnd(const std::pair<std::string, std::string>& pair, const std::string& side) {
  return pair.first == side ? pair.second : pair.first;
}

bool touches(const std::pair<std::string, std::string>& pair, const std::string& side) {
  return pair.first == side || pair.second == side;
}

}  // namespace

// What the air holds for one joined device, from its hello until it is removed. The transport is
// held weakly, so the air does not keep it alive. Switching a radio off leaves advertising,
// scanning and endpoints in place, so they take effect again at power on. centralRequests holds
// the peripherals this device asked for, both those still pending and those already linked.
struct FakeRadioAir::Device {
  std::weak_ptr<FakeRadioTransport> transport;
  bool le = true;
  bool classic = true;
  radio::RadioHostState host = radio::RadioHostState::awake;
  std::map<int64_t, hvx::Data> advertising;
  std::set<int64_t> scanning;
  std::set<std::string> centralRequests;
  std::set<std::string> endpoints;
  std::map<std::string, radio::PipeLinkRequirements> requirements;
};

// Shared ownership is required because join() uses weak_from_this(); the private constructor rules
// out std::make_shared.
std::shared_ptr<FakeRadioAir> FakeRadioAir::create() { return std::shared_ptr<FakeRadioAir>(new FakeRadioAir()); }

// Gives both directions one key: pairOf("B", "A") and pairOf("A", "B") are both {"A", "B"}.
// Lookups in leConnections_, links_ and Pipe::ends rely on this order.
FakeRadioAir::Pair FakeRadioAir::pairOf(const std::string& a, const std::string& b) {
  return a < b ? Pair{a, b} : Pair{b, a};
}

// The factory captures the air weakly, so a client does not keep it alive, and each call of the
// factory makes a new transport that has to say hello again.
std::shared_ptr<RadioDeviceClient> FakeRadioAir::join(const std::string& identifier) {
  return RadioDeviceClient::create(identifier, [weak = weak_from_this()]() -> std::shared_ptr<RadioTransport> {
    return std::make_shared<FakeRadioTransport>(weak);
  });
}

// The pointer stays valid while other devices join or leave, as std::map does not move its nodes,
// but not past the removal of this device.
FakeRadioAir::Device* FakeRadioAir::find(const std::string& identifier) {
  const auto found = devices_.find(identifier);
  return found == devices_.end() ? nullptr : &found->second;
}

const FakeRadioAir::Device* FakeRadioAir::find(const std::string& identifier) const {
  const auto found = devices_.find(identifier);
  return found == devices_.end() ? nullptr : &found->second;
}

// Drops the message when the device has left or its transport is destroyed, so callers need not
// check first. Delivery only queues the message, so no handler runs while mutex_ is held.
void FakeRadioAir::post(const std::string& device, radio::RadioMessage message, hvx::UniqueFd descriptor) {
  Device* target = find(device);
  if (!target) return;
  if (const auto transport = target->transport.lock()) transport->deliver(std::move(message), std::move(descriptor));
}

// The transport is compared as well as the identifier: after dropDevice() a new transport may
// already have joined under the same identifier, and a late close() of the old one must not remove
// it.
void FakeRadioAir::detach(FakeRadioTransport& transport) {
  std::lock_guard lock(mutex_);
  Device* device = find(transport.identifier());
  if (device && device->transport.lock().get() == &transport) removeDevice(transport.identifier());
}

void FakeRadioAir::removeDevice(const std::string& self) {
  // Erasing first makes the later posts to this device find no target, so only its peers are told.
  devices_.erase(self);  // it hears nothing more
  // Loops over a copy because endLeConnection() erases from leConnections_; the copy also keeps
  // `pair` valid after that erase.
  for (const Pair& pair : std::set<Pair>(leConnections_)) {
    if (touches(pair, self)) endLeConnection(pair, "peer disconnected", nullptr);
  }
  for (const Pair& pair : std::set<Pair>(links_)) {
    if (touches(pair, self)) endLink(pair, "peer disconnected");
  }
}

void FakeRadioAir::received(FakeRadioTransport& transport, const radio::RadioMessage& message) {
  std::lock_guard lock(mutex_);
  if (const auto* m = std::get_if<radio::RadioHello>(&message)) {
    hello(transport, *m);
    return;
  }
  Device* device = find(transport.identifier());
  // Catches a transport that has not said hello as well as one whose device was dropped or
  // replaced. The error goes straight to the transport, since post() would find no device or the
  // wrong one.
  if (!device || device->transport.lock().get() != &transport) {
    transport.deliver(radio::RadioErrorEvent{radio::radioMessageOp(message), "hello first"}, {});
    return;
  }
  handle(transport.identifier(), *device, message);
}

void FakeRadioAir::hello(FakeRadioTransport& transport, const radio::RadioHello& m) {
  const std::optional<std::string> id = radio::canonicalRadioIdentifier(m.identifier);
  // An identifier belongs to one device at a time. The refusal is queued before the end, so the
  // client gets the reason first.
  if (!id || find(*id)) {
    transport.deliver(radio::RadioHelloAnswer{false, "", id ? "another connected device has this identifier"
                                                            : "the identifier is not a UUID"},
                      {});
    transport.endFromAir("refused");
    return;
  }
  // The identifier has to be set before further messages, as received() and detach() look the
  // device up by it.
  transport.setIdentifier(*id);
  Device& device = devices_[*id];
  device.transport = transport.weak_from_this();
  transport.deliver(radio::RadioHelloAnswer{true, *id, std::nullopt}, {});
  transport.deliver(radio::RadioStateEvent{device.le, device.classic}, {});
  // Completes requests made before this device joined: if A asked for B earlier, B's hello links
  // them here. The new device has no requests of its own yet.
  for (auto& [other, waiting] : devices_) {
    if (other != *id && waiting.centralRequests.count(*id)) linkIfPossible(other, *id);
  }
}

// Picks the branch by message type at compile time. Each branch that names a peer canonicalises it
// first, so it matches the table keys. `device` stays valid throughout, because no branch removes
// a device.
void FakeRadioAir::handle(const std::string& self, Device& device, const radio::RadioMessage& message) {
  std::visit(
      [&](const auto& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, radio::LeConnect>) {
          leConnect(self, device, canonical(m.peer));
        } else if constexpr (std::is_same_v<M, radio::LeDisconnect>) {
          const std::string peer = canonical(m.peer);
          if (!leConnections_.count(pairOf(self, peer))) {
            post(self, radio::LeDisconnected{peer, std::string("not connected")});
          } else {
            // Passing the requester gives each side its own account: if A disconnects from B, A
            // gets no error and B gets "disconnected by peer".
            endLeConnection(pairOf(self, peer), "disconnected by peer", &self);
          }
        } else if constexpr (std::is_same_v<M, radio::LeSend>) {
          const std::string peer = canonical(m.peer);
          if (!device.le) return post(self, radio::LeSent{peer, m.sendId, std::string("powered off")});
          if (!leConnections_.count(pairOf(self, peer)) || !find(peer)) {
            return post(self, radio::LeSent{peer, m.sendId, std::string("not connected")});
          }
          post(peer, radio::LeReceived{self, m.data});
          post(self, radio::LeSent{peer, m.sendId, std::nullopt});
        } else if constexpr (std::is_same_v<M, radio::LeAdvertiseStart>) {
          if (!device.le) return post(self, radio::LeAdvertiseStarted{m.type, std::string("powered off")});
          device.advertising[m.type] = m.data;
          post(self, radio::LeAdvertiseStarted{m.type, std::nullopt});
          // Devices already scanning for this type hear of it now; later scanners find it through
          // LeScanStart. Starting the same type again replaces the data and reports it again.
          for (const auto& [other, ignored] : devices_) discover(other, m.type, self);
        } else if constexpr (std::is_same_v<M, radio::LeAdvertiseStop>) {
          device.advertising.erase(m.type);
          post(self, radio::LeAdvertiseStopped{m.type});
        } else if constexpr (std::is_same_v<M, radio::LeScanStart>) {
          if (!device.le) return post(self, radio::LeScanStarted{m.type, std::string("powered off")});
          device.scanning.insert(m.type);
          post(self, radio::LeScanStarted{m.type, std::nullopt});
          for (const auto& [other, ignored] : devices_) discover(self, m.type, other);
        } else if constexpr (std::is_same_v<M, radio::LeScanStop>) {
          device.scanning.erase(m.type);
          post(self, radio::LeScanStopped{m.type});
        } else if constexpr (std::is_same_v<M, radio::CentralRetrieve>) {
          // Only devices now on the air are returned, in the order asked and in canonical form; an
          // identifier asked for twice is returned twice.
          radio::CentralRetrieved answer{m.requestId, {}};
          for (const std::string& id : m.identifiers) {
            if (find(canonical(id))) answer.identifiers.push_back(canonical(id));
          }
          post(self, std::move(answer));
        } else if constexpr (std::is_same_v<M, radio::CentralConnect>) {
          centralConnect(self, device, canonical(m.peripheral));
        } else if constexpr (std::is_same_v<M, radio::CentralCancel>) {
          centralCancel(self, device, canonical(m.peripheral));
        } else if constexpr (std::is_same_v<M, radio::PipeRegister>) {
          if (!device.classic) return post(self, radio::PipeRegistered{m.endpoint, std::string("powered off")});
          device.endpoints.insert(m.endpoint);
          post(self, radio::PipeRegistered{m.endpoint, std::nullopt});
          // A link may be older than the endpoint, so each existing link of this device is checked
          // for a peer that has registered it too.
          for (const Pair& link : std::set<Pair>(links_)) {
            if (touches(link, self)) openPipes(self, otherEnd(link, self));
          }
        } else if constexpr (std::is_same_v<M, radio::PipeUnregister>) {
          device.endpoints.erase(m.endpoint);
          // The pipes close before the answer is posted, so the device hears PipeDisconnected
          // ahead of PipeUnregistered.
          for (const Pair& link : std::set<Pair>(links_)) {
            if (touches(link, self)) closePipesOf(link, m.endpoint, "unregistered");
          }
          post(self, radio::PipeUnregistered{m.endpoint});
        } else if constexpr (std::is_same_v<M, radio::PipeLinkRequirements>) {
          radio::PipeLinkRequirements recorded = m;
          // The peer is stored in canonical form because linkRequirements() looks it up that way.
          // The record is only kept for reading and changes no link.
          recorded.peer = canonical(m.peer);
          device.requirements[recorded.peer] = recorded;
        } else {
          // Reached by message types without a branch above, such as the events the air itself
          // sends.
          post(self, radio::RadioErrorEvent{radio::radioMessageOp(message), "not a request a device sends"});
        }
      },
      message);
}

void FakeRadioAir::leConnect(const std::string& self, Device& device, const std::string& peer) {
  const auto fail = [&](const char* error) { post(self, radio::LeConnected{peer, std::string(error)}); };
  if (!device.le) return fail("powered off");
  if (peer == self) return fail("not a peer");
  const Device* target = find(peer);
  if (!target || !target->le) return fail("not in range");
  // A repeated connect succeeds for the caller alone; the peer was told when the connection was
  // made.
  if (!leConnections_.insert(pairOf(self, peer)).second) return post(self, radio::LeConnected{peer, std::nullopt});
  post(self, radio::LeConnected{peer, std::nullopt});
  post(peer, radio::LeConnected{self, std::nullopt});
}

// Tells both sides once; a pair that is not connected is ignored. A null `requester` means neither
// side asked, so both get the reason.
void FakeRadioAir::endLeConnection(const Pair& pair, const std::string& reason, const std::string* requester) {
  if (!leConnections_.erase(pair)) return;
  for (const std::string* side : {&pair.first, &pair.second}) {
    const bool asked = requester && *requester == *side;
    post(*side, radio::LeDisconnected{otherEnd(pair, *side), asked ? std::nullopt : std::optional<std::string>(reason)});
  }
}

// Reports one advertiser to one scanner if both have LE on and the type matches. Callers may loop
// over all devices, since it skips a device paired with itself.
void FakeRadioAir::discover(const std::string& scanner, int64_t type, const std::string& advertiser) {
  const Device* s = find(scanner);
  const Device* a = find(advertiser);
  if (scanner == advertiser || !s || !a || !s->le || !a->le || !s->scanning.count(type)) return;
  const auto advertised = a->advertising.find(type);
  if (advertised != a->advertising.end()) post(scanner, radio::LeDiscovered{type, advertised->second, advertiser});
}

// Runs in both directions after LE comes on: this device hears the current advertisers, and
// current scanners hear this device.
void FakeRadioAir::discoverAll(const std::string& self) {
  const Device* device = find(self);
  if (!device) return;
  for (const auto& [other, ignored] : devices_) {
    for (int64_t type : device->scanning) discover(self, type, other);
    for (const auto& [type, data] : device->advertising) discover(other, type, self);
  }
}

void FakeRadioAir::centralConnect(const std::string& self, Device& device, const std::string& peripheral) {
  if (!device.classic) return post(self, radio::CentralConnectFailed{peripheral, "powered off"});
  if (peripheral == self) return post(self, radio::CentralConnectFailed{peripheral, "not a peer"});
  // The request must be recorded before linking, because linkIfPossible() reports CentralConnected
  // only to a side that has one. If the peripheral is absent or its classic radio is off, the
  // request simply waits.
  device.centralRequests.insert(peripheral);
  if (links_.count(pairOf(self, peripheral))) return post(self, radio::CentralConnected{peripheral});
  if (find(peripheral)) linkIfPossible(self, peripheral);
}

void FakeRadioAir::centralCancel(const std::string& self, Device& device, const std::string& peripheral) {
  if (!device.centralRequests.erase(peripheral)) return;
  const Pair pair = pairOf(self, peripheral);
  if (!links_.count(pair)) return;
  // Posted here because the request is already erased, so endLink() would no longer tell this
  // side.
  post(self, radio::CentralDisconnected{peripheral, std::string("cancelled")});
  const Device* peer = find(peripheral);
  // The link is shared by both directions. If A and B both asked and A cancels, A hears
  // "cancelled" but the link and its pipes stay for B; once B cancels too, the link ends.
  if (!(peer && peer->centralRequests.count(self))) endLink(pair, "cancelled");
}

// Makes the link when both devices are present with classic on, and does nothing if it exists. A
// side that did not ask gets no CentralConnected, yet still gets the pipes.
void FakeRadioAir::linkIfPossible(const std::string& a, const std::string& b) {
  const Device* da = find(a);
  const Device* db = find(b);
  if (!da || !db || !da->classic || !db->classic) return;
  if (!links_.insert(pairOf(a, b)).second) return;
  if (da->centralRequests.count(b)) post(a, radio::CentralConnected{b});
  if (db->centralRequests.count(a)) post(b, radio::CentralConnected{a});
  openPipes(a, b);
}

void FakeRadioAir::endLink(const Pair& pair, const std::string& reason) {
  if (!links_.erase(pair)) return;
  closePipesOf(pair, std::nullopt, reason);
  for (const std::string* side : {&pair.first, &pair.second}) {
    Device* device = find(*side);
    // The erase both tests for and drops the request, so a side that wants the link again has to
    // ask again. A side already removed from devices_ is skipped.
    if (device && device->centralRequests.erase(otherEnd(pair, *side))) {
      post(*side, radio::CentralDisconnected{otherEnd(pair, *side), reason});
    }
  }
}

// Opens one pipe per endpoint registered on both ends, and can be called again because endpoints
// already open are skipped. With {x, y} on one side and {y, z} on the other, only y gets a pipe.
void FakeRadioAir::openPipes(const std::string& a, const std::string& b) {
  const Pair pair = pairOf(a, b);
  const Device* first = find(pair.first);
  const Device* second = find(pair.second);
  if (!links_.count(pair) || !first || !second) return;
  for (const std::string& endpoint : first->endpoints) {
    if (!second->endpoints.count(endpoint)) continue;
    bool open = false;
    for (const auto& [id, pipe] : pipes_) open = open || (pipe.ends == pair && pipe.endpoint == endpoint);
    if (open) continue;
    int ends[2];
    // If no socket pair can be made, this endpoint is skipped and the others continue; a later
    // openPipes() call for the pair tries it again.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) continue;
    const uint64_t id = nextPipeId_++;
    pipes_[id] = Pipe{endpoint, pair};
    // Both ends learn the same id, and each gets one descriptor of the pair. The air keeps
    // neither, so closePipesOf() can only announce the end.
    post(pair.first, radio::PipeConnected{endpoint, pair.second, id}, hvx::UniqueFd(ends[0]));
    post(pair.second, radio::PipeConnected{endpoint, pair.first, id}, hvx::UniqueFd(ends[1]));
    post(pair.first, radio::HostStateEvent{pair.second, second->host});
    post(pair.second, radio::HostStateEvent{pair.first, first->host});
  }
}

// Without an endpoint it closes all pipes of the pair. The messages are built before the erase,
// which invalidates `pipe`.
void FakeRadioAir::closePipesOf(const Pair& pair, const std::optional<std::string>& endpoint,
                                const std::string& reason) {
  for (auto it = pipes_.begin(); it != pipes_.end();) {
    const Pipe& pipe = it->second;
    if (pipe.ends == pair && (!endpoint || pipe.endpoint == *endpoint)) {
      post(pipe.ends.first, radio::PipeDisconnected{pipe.endpoint, pipe.ends.second, it->first, reason});
      post(pipe.ends.second, radio::PipeDisconnected{pipe.endpoint, pipe.ends.first, it->first, reason});
      it = pipes_.erase(it);
    } else {
      ++it;
    }
  }
}

// ---- scripting ----

void FakeRadioAir::setPower(const std::string& id, bool le, bool classic, bool on) {
  std::lock_guard lock(mutex_);
  const std::string self = canonical(id);
  Device* device = find(self);
  if (!device) return;
  if (on) {
    // Only a radio that was asked for and is off counts as a change, so switching on one that is
    // already on posts nothing.
    const bool leOn = le && !device->le;
    const bool classicOn = classic && !device->classic;
    if (!leOn && !classicOn) return;
    device->le = device->le || leOn;
    device->classic = device->classic || classicOn;
    post(self, radio::RadioStateEvent{device->le, device->classic});
    if (leOn) discoverAll(self);
    if (classicOn) {
      // Requests by others survived while this radio was off and can link now. Its own were failed
      // and cleared at power off.
      for (auto& [other, waiting] : devices_) {
        if (other != self && waiting.centralRequests.count(self)) linkIfPossible(other, self);
      }
    }
    return;
  }
  const bool wasLe = device->le;
  const bool wasClassic = device->classic;
  if (le && device->le) {
    device->le = false;
    for (const Pair& pair : std::set<Pair>(leConnections_)) {
      if (touches(pair, self)) endLeConnection(pair, "powered off", nullptr);
    }
  }
  if (classic && device->classic) {
    device->classic = false;
    for (const Pair& pair : std::set<Pair>(links_)) {
      if (touches(pair, self)) endLink(pair, "powered off");
    }
    // Linked requests were already removed by endLink() with a CentralDisconnected. What remains
    // never linked and gets CentralConnectFailed instead, so each request ends with one message.
    for (const std::string& waiting : std::set<std::string>(device->centralRequests)) {
      post(self, radio::CentralConnectFailed{waiting, "powered off"});
    }
    device->centralRequests.clear();
  }
  if (wasLe != device->le || wasClassic != device->classic) post(self, radio::RadioStateEvent{device->le, device->classic});
}

void FakeRadioAir::setHostState(const std::string& id, radio::RadioHostState state) {
  std::lock_guard lock(mutex_);
  const std::string self = canonical(id);
  Device* device = find(self);
  if (!device) return;
  device->host = state;
  // Goes to the other devices whether or not they are linked; openPipes() gives the stored state
  // to those that get a pipe later.
  for (const auto& [other, ignored] : devices_) {
    if (other != self) post(other, radio::HostStateEvent{self, state});
  }
}

// Ending the link also drops the requests behind it, so it does not form again by itself. A
// request still pending without a link is left alone.
void FakeRadioAir::disconnect(const std::string& a, const std::string& b) {
  std::lock_guard lock(mutex_);
  const Pair pair = pairOf(canonical(a), canonical(b));
  endLeConnection(pair, "disconnected", nullptr);
  endLink(pair, "disconnected");
}

void FakeRadioAir::dropDevice(const std::string& id) {
  std::shared_ptr<FakeRadioTransport> transport;
  {
    std::lock_guard lock(mutex_);
    const std::string self = canonical(id);
    Device* device = find(self);
    if (!device) return;
    // The transport is taken before removeDevice() erases the entry that leads to it. It is ended
    // after the lock is released.
    transport = device->transport.lock();
    removeDevice(self);
  }
  if (transport) transport->endFromAir("the radio went away");
}

void FakeRadioAir::goAway() {
  std::vector<std::shared_ptr<FakeRadioTransport>> transports;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, device] : devices_) {
      if (const auto transport = device.transport.lock()) transports.push_back(transport);
    }
    // Clearing the tables directly, rather than through removeDevice(), is what keeps the devices
    // from hearing disconnections; each sees only its transport end.
    devices_.clear();
    leConnections_.clear();
    links_.clear();
    pipes_.clear();
    // While this is set, FakeRadioTransport::start() fails, so clients cannot rejoin until
    // comeBack().
    away_ = true;
  }
  for (const auto& transport : transports) transport->endFromAir("the radio went away");
}

void FakeRadioAir::comeBack() {
  std::lock_guard lock(mutex_);
  away_ = false;
}

bool FakeRadioAir::isAway() const {
  std::lock_guard lock(mutex_);
  return away_;
}

std::vector<std::string> FakeRadioAir::leConnections(const std::string& id) const {
  std::lock_guard lock(mutex_);
  const std::string self = canonical(id);
  std::vector<std::string> peers;
  for (const Pair& pair : leConnections_) {
    if (touches(pair, self)) peers.push_back(otherEnd(pair, self));
  }
  return peers;
}

std::optional<radio::PipeLinkRequirements> FakeRadioAir::linkRequirements(const std::string& id,
                                                                          const std::string& peer) const {
  std::lock_guard lock(mutex_);
  const Device* device = find(canonical(id));
  if (!device) return std::nullopt;
  const auto found = device->requirements.find(canonical(peer));
  if (found == device->requirements.end()) return std::nullopt;
  return found->second;
}

std::vector<std::string> FakeRadioAir::endpoints(const std::string& id) const {
  std::lock_guard lock(mutex_);
  const Device* device = find(canonical(id));
  if (!device) return {};
  return {device->endpoints.begin(), device->endpoints.end()};
}

size_t FakeRadioAir::openPipeCount() const {
  std::lock_guard lock(mutex_);
  return pipes_.size();
}

}  // namespace platform
