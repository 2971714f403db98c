#include "tools/hvx-radiod/RadioSimulator.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <type_traits>

#include "platform/log/QLLog.h"
#include "platform/runtime/Random.h"
#include "platform/unixsocket/DirectorySocketAddress.h"
#include "platform/unixsocket/SocketFile.h"

namespace hvx::radiod {

using namespace platform::radio;

namespace {

// Bounds one wake of the listener, so a burst of connections does not hold up the devices that
// share the queue.
constexpr int kAcceptsPerWake = 32;

const char* hostStateName(RadioHostState state) { return state == RadioHostState::asleep ? "asleep" : "awake"; }

// Gives the end of a pair that is not `self`. `self` must be one of the two, because anything that
// is not the first end yields the first. The result refers into the pair, so the pair has to
// outlive it.
template <class T>
const std::string& other(const std::pair<T, T>& pair, const std::string& self) {
  return pair.first == self ? pair.second : pair.first;
}

}  // namespace

RadioSimulator::RadioSimulator(platform::Queue queue, uint64_t seed)
    : queue_(std::move(queue)), seed_(seed), readBuffer_(kReadChunk) {
  platform::Random::seed(seed);
}

// The flag goes down before anything is torn down, because closures already on the queue hold only
// a weak reference to it and return without touching this object once it is false or gone.
RadioSimulator::~RadioSimulator() {
  *alive_ = false;
  pipes_.clear();
  if (listenerSource_) listenerSource_->cancel();
  for (auto& [id, device] : devices_) {
    if (device->source) device->source->cancel();
  }
}

// Makes the key of leConnections_ and links_ independent of who asked: ("B", "A") and ("A", "B")
// both give {"A", "B"}. Looking up a pair built by hand in the other order would miss. faults_ is
// the exception, since its keys have a direction.
RadioSimulator::Pair RadioSimulator::pairOf(const std::string& a, const std::string& b) {
  return a < b ? Pair{a, b} : Pair{b, a};
}

bool RadioSimulator::listen(const std::filesystem::path& directory, const std::string& name, std::string* error) {
  platform::DirectorySocketAddress address(directory, name);
  if (!address.valid()) {
    *error = address.error();
    return false;
  }
  listener_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!listener_) {
    *error = std::string("cannot make the device socket: ") + std::strerror(errno);
    return false;
  }
  socketPath_ = directory / name;
  // Two different failures come back here: `answered` means a live listener owns the path, so
  // errno is not reported, while the other two put errno into the message.
  switch (platform::SocketFile::bindReplacingStale(listener_.get(), address)) {
    case platform::SocketFile::BindResult::bound:
      break;
    case platform::SocketFile::BindResult::answered:
      *error = socketPath_.string() + ": another radio simulator listens there";
      return false;
    case platform::SocketFile::BindResult::bindFailed:
    case platform::SocketFile::BindResult::replaceFailed:
      *error = "cannot bind " + socketPath_.string() + ": " + std::strerror(errno);
      return false;
  }
  // The leading :: selects the socket call, since the plain name would find this method.
  if (::listen(listener_.get(), 64) != 0) {
    *error = "cannot listen on " + socketPath_.string() + ": " + std::strerror(errno);
    return false;
  }
  listenerSource_ = platform::ReadSource::createWatchedByQueue(listener_.get(), queue_, [this] { acceptSome(); },
                                                               nullptr, error);
  return listenerSource_ != nullptr;
}

// Accepts until the listener runs dry, an error stops it or the tries for this wake are used up.
// An interrupted or aborted accept also counts as a try, so even a run of those ends after 32
// rounds.
void RadioSimulator::acceptSome() {
  for (int i = 0; i < kAcceptsPerWake; ++i) {
    const int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors: pause accepting a moment rather than spin on the readable listener.
        listenerSource_->setReading(false);
        std::weak_ptr<bool> alive = alive_;
        // The closure may run after the simulator is destroyed, so it checks the weak flag before
        // it touches the source.
        queue_.after(0.1, [this, alive] {
          if (alive.lock() && *alive.lock()) listenerSource_->setReading(true);
        });
      }
      // This is also the ordinary way out: with no connection waiting, the non-blocking accept
      // fails and the wake is over.
      return;
    }
    adopt(hvx::UniqueFd(fd));
  }
}

// Owns the descriptor from here on, so both early returns close the connection without an answer.
// The limit counts every entry of devices_, including connections that have not said hello and
// those marked as closing.
void RadioSimulator::adopt(hvx::UniqueFd fd) {
  if (devices_.size() >= kMaxDevices) {
    QLWarn("Refusing a device connection: %d devices are connected", static_cast<int64_t>(devices_.size()));
    return;
  }
  auto device = std::make_unique<Device>();
  device->id = nextDeviceId_++;
  device->fd = std::move(fd);
  const uint64_t id = device->id;
  std::string error;
  // The callbacks capture the number and look the device up when they run, so a callback that
  // arrives after close finds nothing instead of a freed Device.
  device->source = platform::ReadSource::createWatchedByQueue(
      device->fd.get(), queue_, [this, id] { readFrom(id); }, [this, id] { writeTo(id); }, &error);
  if (!device->source) {
    QLWarn("Cannot watch a device connection: %@", error);
    return;
  }
  // An idle stream socket is nearly always writable, so write watching stays off until writeTo
  // finds the socket full.
  device->source->setWriting(false);
  devices_.emplace(id, std::move(device));
}

// Does one read into the buffer shared by all devices, then takes out every message the reader can
// complete. A chunk may hold several frames or end inside one; in the second case needMore leaves
// the reader waiting for the next wake.
void RadioSimulator::readFrom(uint64_t id) {
  auto found = devices_.find(id);
  if (found == devices_.end() || found->second->closing) return;
  Device& device = *found->second;
  RadioSocketRead read = readRadioSocket(device.fd.get(), readBuffer_);
  switch (read.status) {
    case RadioSocketRead::Status::wouldBlock:
      return;
    case RadioSocketRead::Status::ended:
    case RadioSocketRead::Status::failed:
      // Closing directly is possible here because the device is not used again after the call.
      // Code reached through send has to use closeLater instead.
      return close(id, read.reason);
    case RadioSocketRead::Status::bytes:
      break;
  }
  device.reader.append(std::span<const uint8_t>(readBuffer_.data(), read.count), std::move(read.descriptors));
  for (;;) {
    RadioMessage message;
    hvx::UniqueFd descriptor;
    std::string error;
    std::string op;
    const RadioMessageReader::Status status = device.reader.next(message, descriptor, &error, &op);
    if (status == RadioMessageReader::Status::needMore) return;
    if (status == RadioMessageReader::Status::malformed) return close(id, "malformed stream: " + error);
    // A frame that cannot be decoded costs the device only an error event, and the loop goes on
    // with the next frame. A malformed stream, handled just above, ends the connection.
    if (status == RadioMessageReader::Status::undecodable) {
      sendError(device, op.empty() ? std::nullopt : std::optional<std::string>(op), error);
    } else {
      handle(device, std::move(message));
    }
    // Handling a message can mark this device as closing, for example through a refused hello. The
    // remaining buffered messages are then dropped, while `device` itself stays valid until the
    // deferred close runs.
    if (device.closing) return;
  }
}

// Runs both from the socket's write callback and straight from send. Write watching is on only
// while queued bytes wait for room in the socket, and it goes off again once the queue is empty.
void RadioSimulator::writeTo(uint64_t id) {
  auto found = devices_.find(id);
  if (found == devices_.end()) return;
  Device& device = *found->second;
  std::string error;
  switch (device.sendQueue.flush(device.fd.get(), &error)) {
    case RadioSendQueue::Flush::done:
      device.source->setWriting(false);
      return;
    case RadioSendQueue::Flush::wouldBlock:
      device.source->setWriting(true);
      return;
    case RadioSendQueue::Flush::failed:
      // This may be reached from send in the middle of a loop over devices_, where erasing the
      // device at once would invalidate the loop's iterator.
      return closeLater(device, error);
  }
}

// Returns true once the frame is queued, which is not proof of delivery, since the flush that
// follows can still fail and mark the device as closing. The descriptor is owned by this call, so
// the early returns before the push close it.
bool RadioSimulator::send(Device& device, const RadioMessage& message, hvx::UniqueFd descriptor) {
  if (device.closing) return false;
  std::string error;
  std::optional<hvx::Data> frame = encodeRadioFrame(message, &error);
  if (!frame) {
    QLWarn("Cannot encode %@ for %@: %@", radioMessageOp(message), device.identifier, error);
    return false;
  }
  if (!device.sendQueue.push(std::move(*frame), std::move(descriptor))) {
    closeLater(device, "it does not read: its outgoing queue is full");
    return false;
  }
  writeTo(device.id);
  return true;
}

// The log line copes with a device that has no identifier yet, because errors are also sent before
// the hello.
void RadioSimulator::sendError(Device& device, const std::optional<std::string>& op, const std::string& error) {
  QLLog("Device %@: %@", device.identifier.empty() ? std::string("(no hello)") : device.identifier, error);
  send(device, RadioErrorEvent{op, error});
}

void RadioSimulator::closeLater(Device& device, const std::string& reason) {
  // Makes later calls do nothing, so the first reason is the one that gets logged, and queues no
  // second close.
  if (device.closing) return;
  device.closing = true;
  device.source->setReading(false);
  device.source->setWriting(false);
  const uint64_t id = device.id;
  std::weak_ptr<bool> alive = alive_;
  // The number is captured rather than the Device, because readFrom may close the connection
  // before this runs; close then finds no entry and returns.
  queue_.async([this, alive, id, reason] {
    std::shared_ptr<bool> still = alive.lock();
    if (still && *still) close(id, reason);
  });
}

void RadioSimulator::close(uint64_t id, const std::string& reason) {
  auto found = devices_.find(id);
  if (found == devices_.end()) return;
  // Takes the device out of the map before telling anyone. From here deviceNamed no longer finds
  // it, so the events sent below go only to the peers, while `owned` keeps it alive until the end
  // of the method.
  std::unique_ptr<Device> owned = std::move(found->second);
  devices_.erase(found);
  Device& device = *owned;
  device.closing = true;
  device.source->cancel();
  // Without an accepted hello the device has no name, so no connection, link or pipe can refer to
  // it and there is nothing more to undo.
  if (device.identifier.empty()) return;
  QLLog("Device %@ disconnected: %@", device.identifier, reason);
  auto named = byIdentifier_.find(device.identifier);
  if (named != byIdentifier_.end() && named->second == id) byIdentifier_.erase(named);
  const std::string self = device.identifier;
  // Walks a copy, because endLeConnection erases from the set being searched. The loop over links_
  // below does the same for endLink.
  for (const Pair& pair : std::set<Pair>(leConnections_)) {
    if (pair.first == self || pair.second == self) endLeConnection(pair, "peer disconnected", nullptr);
  }
  for (const Pair& pair : std::set<Pair>(links_)) {
    if (pair.first == self || pair.second == self) endLink(pair, "peer disconnected");
  }
}

// Finds a device that can still be talked to. A device marked as closing counts as absent even
// though its identifier stays registered until close, so callers must handle null for an
// identifier they have just seen.
RadioSimulator::Device* RadioSimulator::deviceNamed(const std::string& identifier) {
  auto found = byIdentifier_.find(identifier);
  if (found == byIdentifier_.end()) return nullptr;
  auto device = devices_.find(found->second);
  return device == devices_.end() || device->second->closing ? nullptr : device->second.get();
}

// The order of the arguments matters: faults set for A to B do not affect B to A. The result
// points at the stored entry, so changes made through it last. It must not be kept, because
// setFaults may erase that entry.
RadioFaults* RadioSimulator::faultsOf(const std::string& from, const std::string& to) {
  auto found = faults_.find(Pair{from, to});
  return found == faults_.end() ? nullptr : &found->second;
}

// ---- messages ----

void RadioSimulator::handle(Device& device, RadioMessage message) {
  if (!radioMessageFromDevice(message)) {
    return sendError(device, radioMessageOp(message), "not a request a device sends");
  }
  if (const RadioHello* hello = std::get_if<RadioHello>(&message)) return handleHello(device, *hello);
  if (device.identifier.empty()) return sendError(device, radioMessageOp(message), "hello first");
  handleRequest(device, message);
}

void RadioSimulator::handleHello(Device& device, const RadioHello& hello) {
  if (!device.identifier.empty()) return sendError(device, std::string("hello"), "hello was said already");
  std::optional<std::string> identifier = canonicalRadioIdentifier(hello.identifier);
  std::string refusal;
  if (!identifier) {
    refusal = "the identifier is not a UUID";
  } else if (byIdentifier_.count(*identifier)) {
    refusal = "another connected device has this identifier";
  }
  if (!refusal.empty()) {
    // send tries to write at once, and that is what gets the refusal out, since closeLater stops
    // write watching and nothing flushes the queue afterwards.
    send(device, RadioHelloAnswer{false, "", refusal});
    QLLog("Refused a device: %@", refusal);
    return closeLater(device, refusal);
  }
  device.identifier = *identifier;
  byIdentifier_[device.identifier] = device.id;
  known_.insert(device.identifier);
  QLLog("Device %@ connected", device.identifier);
  // The answer and the radio state go out before any links are made, so the device learns its own
  // identifier before it hears of peers or receives pipes.
  send(device, RadioHelloAnswer{true, device.identifier, std::nullopt});
  send(device, RadioStateEvent{device.le, device.classic});
  // Requests that waited for this device complete now.
  for (auto& [id, waiting] : devices_) {
    if (waiting.get() != &device && !waiting->closing && waiting->centralRequests.count(device.identifier)) {
      linkIfPossible(*waiting, device);
    }
  }
}

void RadioSimulator::handleRequest(Device& device, RadioMessage& message) {
  const std::string op = radioMessageOp(message);
  // Every request that names another device names it by a valid identifier.
  auto peerOf = [&](const std::string& text) -> std::optional<std::string> {
    std::optional<std::string> peer = canonicalRadioIdentifier(text);
    if (!peer) sendError(device, op, "\"" + text + "\" is not a Bluetooth identifier");
    return peer;
  };
  std::visit(
      [&](auto& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, LeConnect>) {
          if (auto peer = peerOf(m.peer)) leConnect(device, *peer);
        } else if constexpr (std::is_same_v<M, LeDisconnect>) {
          if (auto peer = peerOf(m.peer)) leDisconnect(device, *peer);
        } else if constexpr (std::is_same_v<M, LeSend>) {
          if (auto peer = peerOf(m.peer)) {
            // leSend uses this field for the pair lookup, the fault lookup and the answer, so the
            // canonical form has to replace what the device wrote.
            m.peer = *peer;
            leSend(device, m);
          }
        } else if constexpr (std::is_same_v<M, LeAdvertiseStart>) {
          // The cast makes this return void like the visitor's other returns; send gives a bool,
          // and the lambda must have a single return type.
          if (!device.le) return (void)send(device, LeAdvertiseStarted{m.type, "powered off"});
          // Starting again with the same type replaces the earlier data, and scanners of that type
          // are told once more. The entry outlives a power-off, which lets powerOn announce it
          // again.
          device.advertising[m.type] = m.data;
          send(device, LeAdvertiseStarted{m.type, std::nullopt});
          for (auto& [id, scanner] : devices_) {
            if (scanner.get() != &device) discover(*scanner, m.type, device);
          }
        } else if constexpr (std::is_same_v<M, LeAdvertiseStop>) {
          device.advertising.erase(m.type);
          send(device, LeAdvertiseStopped{m.type});
        } else if constexpr (std::is_same_v<M, LeScanStart>) {
          if (!device.le) return (void)send(device, LeScanStarted{m.type, "powered off"});
          device.scanning[m.type] = m;
          send(device, LeScanStarted{m.type, std::nullopt});
          for (auto& [id, advertiser] : devices_) {
            if (advertiser.get() != &device) discover(device, m.type, *advertiser);
          }
        } else if constexpr (std::is_same_v<M, LeScanStop>) {
          device.scanning.erase(m.type);
          send(device, LeScanStopped{m.type});
        } else if constexpr (std::is_same_v<M, CentralRetrieve>) {
          CentralRetrieved answer{m.requestId, {}};
          for (const std::string& text : m.identifiers) {
            std::optional<std::string> identifier = canonicalRadioIdentifier(text);
            // Malformed and unknown identifiers are left out without an error, while devices that
            // have since disconnected still count as known. Asked for one malformed, one never
            // seen and one departed device, the answer holds only the last.
            if (identifier && known_.count(*identifier)) answer.identifiers.push_back(*identifier);
          }
          send(device, answer);
        } else if constexpr (std::is_same_v<M, CentralConnect>) {
          if (auto peer = peerOf(m.peripheral)) centralConnect(device, *peer);
        } else if constexpr (std::is_same_v<M, CentralCancel>) {
          if (auto peer = peerOf(m.peripheral)) centralCancel(device, *peer);
        } else if constexpr (std::is_same_v<M, PipeRegister>) {
          if (m.endpoint.empty()) return sendError(device, op, "\"endpoint\" is empty");
          if (!device.classic) return (void)send(device, PipeRegistered{m.endpoint, "powered off"});
          device.endpoints[m.endpoint] = m;
          send(device, PipeRegistered{m.endpoint, std::nullopt});
          for (const Pair& link : std::set<Pair>(links_)) {
            if (link.first != device.identifier && link.second != device.identifier) continue;
            // A pipe needs the endpoint on both sides of a link. If A registers "x" first, nothing
            // opens; when B registers "x", this call finds A's entry and opens the pipe.
            if (Device* peer = deviceNamed(other(link, device.identifier))) openPipes(device, *peer);
          }
        } else if constexpr (std::is_same_v<M, PipeUnregister>) {
          // The endpoint is removed before its pipes are closed, and the links themselves stay up.
          // The request is answered even if the endpoint was never registered.
          device.endpoints.erase(m.endpoint);
          for (const Pair& link : std::set<Pair>(links_)) {
            if (link.first == device.identifier || link.second == device.identifier) {
              closePipesOf(link, m.endpoint, "unregistered");
            }
          }
          send(device, PipeUnregistered{m.endpoint});
        } else if constexpr (std::is_same_v<M, PipeLinkRequirements>) {
          // Unlike the other requests, a peer that is not an identifier is kept as written. The
          // record gets no answer and is read only by devices().
          const std::string peer = canonicalRadioIdentifier(m.peer).value_or(m.peer);
          PipeLinkRequirements recorded = m;
          recorded.peer = peer;
          device.requirements[peer] = recorded;
        }
      },
      message);
}

// ---- LE ----

void RadioSimulator::leConnect(Device& device, const std::string& peer) {
  auto fail = [&](const char* error) { send(device, LeConnected{peer, std::string(error)}); };
  if (!device.le) return fail("powered off");
  if (peer == device.identifier) return fail("not a peer");
  RadioFaults* faults = faultsOf(device.identifier, peer);
  if (faults && faults->takeRefusal()) return fail("refused");
  Device* target = deviceNamed(peer);
  if (!target || !target->le) return fail("not in range");
  const Pair pair = pairOf(device.identifier, peer);
  // Repeating the request on an existing connection succeeds, but the peer is not told a second
  // time.
  if (leConnections_.count(pair)) return (void)send(device, LeConnected{peer, std::nullopt});
  leConnections_.insert(pair);
  QLLog("LE connection %@ - %@", device.identifier, peer);
  send(device, LeConnected{peer, std::nullopt});
  send(*target, LeConnected{device.identifier, std::nullopt});
}

void RadioSimulator::leDisconnect(Device& device, const std::string& peer) {
  const Pair pair = pairOf(device.identifier, peer);
  if (!leConnections_.count(pair)) return (void)send(device, LeDisconnected{peer, std::string("not connected")});
  endLeConnection(pair, "disconnected by peer", &device.identifier);
}

void RadioSimulator::endLeConnection(const Pair& pair, const std::string& reason, const std::string* requester) {
  // Whoever erases the pair does the telling, so a repeated call is silent. `pair` must not refer
  // into leConnections_ itself, since it is still read after the erase.
  if (!leConnections_.erase(pair)) return;
  QLLog("LE connection %@ - %@ ended: %@", pair.first, pair.second, reason);
  for (const std::string* side : {&pair.first, &pair.second}) {
    Device* device = deviceNamed(*side);
    if (!device) continue;
    // The side that asked gets no error, and the other gets the reason. If A disconnects from B, A
    // hears of B without an error and B hears "disconnected by peer". With a null requester, both
    // get the reason.
    const bool asked = requester && *requester == *side;
    send(*device, LeDisconnected{other(pair, *side), asked ? std::nullopt : std::optional<std::string>(reason)});
  }
}

void RadioSimulator::leSend(Device& device, LeSend& datagram) {
  const Pair pair = pairOf(device.identifier, datagram.peer);
  // Checked before the connection, because powering off has already ended it and the answer would
  // otherwise be "not connected".
  if (!device.le) return (void)send(device, LeSent{datagram.peer, datagram.sendId, std::string("powered off")});
  Device* target = leConnections_.count(pair) ? deviceNamed(datagram.peer) : nullptr;
  if (!target) return (void)send(device, LeSent{datagram.peer, datagram.sendId, std::string("not connected")});
  RadioFaults* faults = faultsOf(device.identifier, datagram.peer);
  // A dropped datagram is still reported to the sender as sent, as is a corrupted one; only the
  // receiver can notice. Corruption is applied only to data that was not dropped, and it changes
  // the message in place before it is moved on.
  if (!(faults && faults->takeDrop())) {
    if (faults) faults->takeCorruption(datagram.data);
    send(*target, LeReceived{device.identifier, std::move(datagram.data)});
  }
  send(device, LeSent{datagram.peer, datagram.sendId, std::nullopt});
}

// Tells the scanner about one advertiser if both are named, powered and using the same type.
// Callers may pass any two devices, since unsuitable ones are filtered here.
void RadioSimulator::discover(Device& scanner, int64_t type, Device& advertiser) {
  if (&scanner == &advertiser || scanner.closing || advertiser.closing || scanner.identifier.empty() ||
      advertiser.identifier.empty() || !scanner.le || !advertiser.le) {
    return;
  }
  auto scanning = scanner.scanning.find(type);
  auto advertising = advertiser.advertising.find(type);
  if (scanning == scanner.scanning.end() || advertising == advertiser.advertising.end()) return;
  send(scanner, LeDiscovered{type, advertising->second, advertiser.identifier});
}

// Covers both directions for a device whose LE radio has just come on: what it can now hear, and
// who can now hear it.
void RadioSimulator::discoverAll(Device& device) {
  for (auto& [id, peer] : devices_) {
    if (peer.get() == &device) continue;
    for (const auto& [type, scan] : device.scanning) discover(device, type, *peer);
    for (const auto& [type, data] : device.advertising) discover(*peer, type, device);
  }
}

// ---- classic ----

void RadioSimulator::centralConnect(Device& device, const std::string& peripheral) {
  auto fail = [&](const char* error) { send(device, CentralConnectFailed{peripheral, error}); };
  if (!device.classic) return fail("powered off");
  if (peripheral == device.identifier) return fail("not a peer");
  RadioFaults* faults = faultsOf(device.identifier, peripheral);
  if (faults && faults->takeRefusal()) return fail("refused");
  // The request is stored before the peer is looked for. If the peer is absent or its classic
  // radio is off, no answer is sent and the request waits until handleHello or powerOn calls
  // linkIfPossible.
  device.centralRequests.insert(peripheral);
  if (links_.count(pairOf(device.identifier, peripheral))) {
    // The link may already exist because the peer asked for it first. Only now does this device
    // hear that it is connected.
    return (void)send(device, CentralConnected{peripheral});
  }
  if (Device* target = deviceNamed(peripheral)) linkIfPossible(device, *target);
}

void RadioSimulator::centralCancel(Device& device, const std::string& peripheral) {
  if (!device.centralRequests.erase(peripheral)) return;
  const Pair pair = pairOf(device.identifier, peripheral);
  if (!links_.count(pair)) return;
  send(device, CentralDisconnected{peripheral, std::string("cancelled")});
  Device* peer = deviceNamed(peripheral);
  // A link lasts as long as either side wants it. If A and B both asked and A cancels, A is told
  // it is disconnected but the link and pipes stay. When B cancels too, endLink runs, and with
  // both requests gone it reports only the closing pipes.
  if (!(peer && peer->centralRequests.count(device.identifier))) endLink(pair, "cancelled");
}

void RadioSimulator::linkIfPossible(Device& a, Device& b) {
  if (a.closing || b.closing || !a.classic || !b.classic) return;
  const Pair pair = pairOf(a.identifier, b.identifier);
  if (links_.count(pair)) return;
  // The link has to be recorded before openPipes, which does nothing for a pair that is not in
  // links_. The sides that asked hear of the connection before their pipes arrive.
  links_.insert(pair);
  QLLog("Classic link %@ - %@", pair.first, pair.second);
  if (a.centralRequests.count(b.identifier)) send(a, CentralConnected{b.identifier});
  if (b.centralRequests.count(a.identifier)) send(b, CentralConnected{a.identifier});
  openPipes(a, b);
}

void RadioSimulator::endLink(const Pair& pair, const std::string& reason) {
  if (!links_.erase(pair)) return;
  QLLog("Classic link %@ - %@ ended: %@", pair.first, pair.second, reason);
  // Pipes close before the disconnect events, the reverse of the order in linkIfPossible.
  closePipesOf(pair, std::nullopt, reason);
  for (const std::string* side : {&pair.first, &pair.second}) {
    Device* device = deviceNamed(*side);
    // The event goes only to a side that had asked for the link. Its request is used up with it,
    // so the pair does not link again until one side asks anew.
    if (device && device->centralRequests.erase(other(pair, *side))) {
      send(*device, CentralDisconnected{other(pair, *side), reason});
    }
  }
}

void RadioSimulator::openPipes(Device& a, Device& b) {
  const Pair pair = pairOf(a.identifier, b.identifier);
  if (!links_.count(pair)) return;
  for (const auto& [endpoint, registration] : a.endpoints) {
    if (!b.endpoints.count(endpoint)) continue;
    bool open = false;
    // A link has at most one pipe per endpoint. This check lets the method be called again after
    // each registration without duplicating pipes that are already open.
    for (const auto& [id, pipe] : pipes_) open = open || (pipe.ends == pair && pipe.endpoint == endpoint);
    if (open) continue;
    const uint64_t pipeId = nextPipeId_++;
    std::array<hvx::UniqueFd, 2> deviceEnds;
    std::string error;
    const std::string first = pair.first;
    const std::string second = pair.second;
    std::weak_ptr<bool> alive = alive_;
    // Side 0 is the pair's smaller identifier, whichever device was passed as `a`. With ends {"A",
    // "B"}, 0 gives the faults from A to B and 1 those from B to A. The lookup is repeated on each
    // call because setFaults can remove the entry in between.
    auto faults = [this, first, second](int from) {
      return from == 0 ? faultsOf(first, second) : faultsOf(second, first);
    };
    auto ended = [this, alive, pipeId](const std::string& reason) {
      // The relay calls this from its own handler: close it on the next turn.
      queue_.async([this, alive, pipeId, reason] {
        std::shared_ptr<bool> still = alive.lock();
        if (still && *still) closePipe(pipeId, reason);
      });
    };
    std::unique_ptr<PipeRelay> relay = PipeRelay::create(queue_, faults, ended, deviceEnds, &error);
    if (!relay) {
      QLWarn("Cannot open a pipe %@ between %@ and %@: %@", endpoint, first, second, error);
      continue;
    }
    pipes_.emplace(pipeId, Pipe{endpoint, pair, std::move(relay)});
    QLLog("Pipe %d (%@) %@ - %@ opened", static_cast<int64_t>(pipeId), endpoint, first, second);
    Device* sides[2] = {deviceNamed(first), deviceNamed(second)};
    for (int side = 0; side < 2; ++side) {
      send(*sides[side], PipeConnected{endpoint, side == 0 ? second : first, pipeId}, std::move(deviceEnds[side]));
    }
    // setHostState reports only new settings, so this is how each side learns the state its peer
    // was already in when the pipe opened.
    for (int side = 0; side < 2; ++side) {
      send(*sides[side], HostStateEvent{sides[1 - side]->identifier, sides[1 - side]->host});
    }
  }
}

void RadioSimulator::closePipe(uint64_t pipeId, const std::string& reason) {
  auto found = pipes_.find(pipeId);
  if (found == pipes_.end()) return;
  // Moving the pipe out and erasing it first makes a second close harmless, such as the relay's
  // queued notice arriving after the link has ended. The relay lives until the end of this method.
  Pipe pipe = std::move(found->second);
  pipes_.erase(found);
  QLLog("Pipe %d (%@) %@ - %@ closed: %@", static_cast<int64_t>(pipeId), pipe.endpoint, pipe.ends.first,
        pipe.ends.second, reason);
  for (const std::string* side : {&pipe.ends.first, &pipe.ends.second}) {
    if (Device* device = deviceNamed(*side)) {
      send(*device, PipeDisconnected{pipe.endpoint, other(pipe.ends, *side), pipeId, reason});
    }
  }
}

void RadioSimulator::closePipesOf(const Pair& pair, const std::optional<std::string>& endpoint,
                                  const std::string& reason) {
  // The numbers are gathered first, because closePipe erases from the map being walked. Without an
  // endpoint, every pipe of the pair is taken.
  std::vector<uint64_t> closing;
  for (const auto& [id, pipe] : pipes_) {
    if (pipe.ends == pair && (!endpoint || pipe.endpoint == *endpoint)) closing.push_back(id);
  }
  for (uint64_t id : closing) closePipe(id, reason);
}

// ---- power ----

void RadioSimulator::powerOff(Device& device, Radio radio) {
  const std::string self = device.identifier;
  if (radio != Radio::classic && device.le) {
    // Cleared before the connections end, so the radio already counts as off while the events go
    // out.
    device.le = false;
    for (const Pair& pair : std::set<Pair>(leConnections_)) {
      if (pair.first == self || pair.second == self) endLeConnection(pair, "powered off", nullptr);
    }
  }
  if (radio != Radio::le && device.classic) {
    device.classic = false;
    for (const Pair& pair : std::set<Pair>(links_)) {
      if (pair.first == self || pair.second == self) endLink(pair, "powered off");
    }
    // endLink has already removed the requests that were linked, so only those still waiting for a
    // peer are left to fail here.
    for (const std::string& waiting : std::set<std::string>(device.centralRequests)) {
      send(device, CentralConnectFailed{waiting, "powered off"});
    }
    device.centralRequests.clear();
  }
}

void RadioSimulator::powerOn(Device& device, Radio radio) {
  // The device hears that its radio is on before what the radio then brings.
  const bool le = radio != Radio::classic && !device.le;
  const bool classic = radio != Radio::le && !device.classic;
  if (!le && !classic) return;
  device.le = device.le || le;
  device.classic = device.classic || classic;
  send(device, RadioStateEvent{device.le, device.classic});
  if (le) discoverAll(device);
  if (classic) {
    for (auto& [id, waiting] : devices_) {
      if (waiting.get() != &device && waiting->centralRequests.count(device.identifier)) {
        linkIfPossible(*waiting, device);
      }
    }
  }
}

// ---- admin ----

hvx::ValueDictionary RadioSimulator::status() const {
  // Counts only devices whose hello was accepted, which can be fewer than the connections held
  // against kMaxDevices.
  return {{"radioSocket", socketPath_.string()},
          {"devices", static_cast<int64_t>(byIdentifier_.size())},
          {"seed", seed_}};
}

hvx::Value::Array RadioSimulator::devices() const {
  hvx::Value::Array out;
  for (const auto& [identifier, id] : byIdentifier_) {
    // at() relies on both maps agreeing: handleHello adds the name only for a device that is
    // present, and close removes both entries in the same call.
    const Device& device = *devices_.at(id);
    hvx::Value::Array le;
    for (const Pair& pair : leConnections_) {
      if (pair.first == identifier || pair.second == identifier) le.emplace_back(other(pair, identifier));
    }
    hvx::Value::Array central;
    for (const std::string& peripheral : device.centralRequests) {
      // A request is kept both before and after linking, so links_ decides which of the two states
      // is shown.
      const bool linked = links_.count(pairOf(identifier, peripheral)) > 0;
      central.emplace_back(hvx::ValueDictionary{{"peripheral", peripheral},
                                                {"state", linked ? "connected" : "waiting"}});
    }
    hvx::Value::Array endpoints;
    for (const auto& [name, registration] : device.endpoints) {
      hvx::ValueDictionary entry{{"endpoint", name},
                                 {"endpointType", registration.endpointType},
                                 {"priority", registration.priority}};
      if (registration.transport) entry.set("transport", *registration.transport);
      endpoints.emplace_back(std::move(entry));
    }
    hvx::Value::Array pipes;
    for (const auto& [pipeId, pipe] : pipes_) {
      if (pipe.ends.first != identifier && pipe.ends.second != identifier) continue;
      pipes.emplace_back(hvx::ValueDictionary{
          {"pipeId", pipeId}, {"endpoint", pipe.endpoint}, {"peer", other(pipe.ends, identifier)}});
    }
    hvx::Value::Array advertising;
    for (const auto& [type, data] : device.advertising) {
      advertising.emplace_back(hvx::ValueDictionary{{"type", type}, {"data", data}});
    }
    hvx::Value::Array scanning;
    for (const auto& [type, scan] : device.scanning) {
      hvx::Value::Array peers;
      for (const std::string& peer : scan.peers) peers.emplace_back(peer);
      hvx::ValueDictionary entry{{"type", type},
                                 {"data", scan.data},
                                 {"peers", hvx::Value(std::move(peers))},
                                 {"boostedScan", scan.boostedScan},
                                 {"duplicates", scan.duplicates}};
      if (scan.mask) entry.set("mask", *scan.mask);
      scanning.emplace_back(std::move(entry));
    }
    hvx::Value::Array requirements;
    for (const auto& [peer, r] : device.requirements) {
      requirements.emplace_back(hvx::ValueDictionary{{"peer", peer},
                                                     {"packetsPerSecond", static_cast<int64_t>(r.packetsPerSecond)},
                                                     {"inputBytesPerSecond", static_cast<int64_t>(r.inputBytesPerSecond)},
                                                     {"outputBytesPerSecond", static_cast<int64_t>(r.outputBytesPerSecond)}});
    }
    out.emplace_back(hvx::ValueDictionary{{"identifier", identifier},
                                          {"le", device.le},
                                          {"classic", device.classic},
                                          {"hostState", hostStateName(device.host)},
                                          {"leConnections", hvx::Value(std::move(le))},
                                          {"central", hvx::Value(std::move(central))},
                                          {"endpoints", hvx::Value(std::move(endpoints))},
                                          {"pipes", hvx::Value(std::move(pipes))},
                                          {"advertising", hvx::Value(std::move(advertising))},
                                          {"scanning", hvx::Value(std::move(scanning))},
                                          {"linkRequirements", hvx::Value(std::move(requirements))}});
  }
  return out;
}

hvx::Value::Array RadioSimulator::faults() const {
  hvx::Value::Array out;
  // The fault settings are laid out next to "from" and "to" in one flat dictionary per direction.
  for (const auto& [direction, faults] : faults_) {
    hvx::ValueDictionary entry{{"from", direction.first}, {"to", direction.second}};
    for (const auto& [key, value] : faults.dictionary()) entry.set(key, value);
    out.emplace_back(std::move(entry));
  }
  return out;
}

// Neither device has to be connected, so faults can be set up in advance, and they survive a
// disconnect. A new set replaces the old one as a whole rather than being merged into it.
bool RadioSimulator::setFaults(const std::string& from, const std::string& to, const RadioFaults& faults) {
  std::optional<std::string> a = canonicalRadioIdentifier(from);
  std::optional<std::string> b = canonicalRadioIdentifier(to);
  if (!a || !b) return false;
  if (faults.empty()) {
    faults_.erase(Pair{*a, *b});
  } else {
    faults_[Pair{*a, *b}] = faults;
  }
  QLLog("Faults %@ -> %@: %@", *a, *b, hvx::Value(faults.dictionary()).description());
  return true;
}

bool RadioSimulator::disconnectPair(const std::string& a, const std::string& b) {
  std::optional<std::string> first = canonicalRadioIdentifier(a);
  std::optional<std::string> second = canonicalRadioIdentifier(b);
  if (!first || !second) return false;
  const Pair pair = pairOf(*first, *second);
  bool shared = false;
  if (leConnections_.count(pair)) {
    shared = true;
    // A null requester means that neither side asked, so both receive the reason.
    endLeConnection(pair, "disconnected", nullptr);
  }
  if (links_.count(pair)) {
    shared = true;
    endLink(pair, "disconnected");
  }
  return shared;
}

bool RadioSimulator::setPower(const std::string& identifier, Radio radio, bool on) {
  std::optional<std::string> canonical = canonicalRadioIdentifier(identifier);
  Device* device = canonical ? deviceNamed(*canonical) : nullptr;
  if (!device) return false;
  if (on) {
    powerOn(*device, radio);
  } else {
    const bool le = device->le;
    const bool classic = device->classic;
    powerOff(*device, radio);
    // powerOn sends the state itself, so only this branch does it here, after the events about
    // ended connections. Switching off a radio that is already off sends nothing.
    if (le != device->le || classic != device->classic) send(*device, RadioStateEvent{device->le, device->classic});
  }
  QLLog("Device %@ radios: LE %@, classic %@", device->identifier, device->le ? "on" : "off",
        device->classic ? "on" : "off");
  return true;
}

bool RadioSimulator::setHostState(const std::string& identifier, RadioHostState state) {
  std::optional<std::string> canonical = canonicalRadioIdentifier(identifier);
  Device* device = canonical ? deviceNamed(*canonical) : nullptr;
  if (!device) return false;
  device->host = state;
  QLLog("Device %@ host %@", device->identifier, hostStateName(state));
  // Every other named device is told, whether or not it shares a link or pipe with this one, and
  // even if the state is the same as before.
  for (auto& [id, peer] : devices_) {
    if (peer.get() != device && !peer->identifier.empty()) send(*peer, HostStateEvent{device->identifier, state});
  }
  return true;
}

}  // namespace hvx::radiod
