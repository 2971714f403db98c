/*
 * Runs calls over one UDP socket per engine and registers the engine with the weak-link registry.
 * Each call is an entry in calls_ whose phase, guarded by mutex_, decides what may be sent,
 * accepted or reported. A start stores the peer from the invite data and queues sendHello, which
 * repeats until receiveDatagram hears from that peer or the tries run out. Methods copy what they
 * need under the lock and release it before they send or call the delegate. The hello timer,
 * socket reads and the reports that follow from them run on queue_.
 */
#include "platform/conference/LoopbackConfluo.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/crypto/SecureRandom.h"
#include "platform/log/LogHandle.h"
#include "platform/log/StructuredLog.h"
#include "platform/runtime/Random.h"
#include "platform/weaklink/WeakLinkRegistry.h"

namespace platform::conference {

namespace {

constexpr hvx::LogHandle kLoopbackConfluoLog = OSLogHandleForHVXCategory("Confluo");

// The key strings of the library's symbols.
constexpr const char* kLoopbackConfluoConnectionBlobKey = "confluo-connection-blob";
constexpr const char* kLoopbackConfluoSKEBlobKey = "confluo-ske-blob";
constexpr const char* kLoopbackConfluoCallInfoBlobKey = "confluo-call-info-blob";
constexpr const char* kLoopbackConfluoErrorKey = "ldx-did-start-error";
constexpr const char* kLoopbackConfluoCallIDKey = "ldx-did-start-call-id";
constexpr const char* kLoopbackConfluoConnTypeKey = "ldx-did-start-conn-type";
constexpr const char* kLoopbackConfluoLocalCellKey = "ldx-did-start-local-use-cell";
constexpr const char* kLoopbackConfluoRemoteCellKey = "ldx-did-start-remote-use-cell";
// Bounds one run of the read handler, so a busy socket can't hold up the hello timers and stop
// reports that wait on the same serial queue.
constexpr int kLoopbackConfluoReadsPerTurn = 64;

// The registry stores function pointers, so each key string is reached through a function of its
// own; registerLudrixServices pairs these with their symbol names.
const char* loopbackConfluoConnectionBlobKey() { return kLoopbackConfluoConnectionBlobKey; }
const char* loopbackConfluoSKEBlobKey() { return kLoopbackConfluoSKEBlobKey; }
const char* loopbackConfluoCallInfoBlobKey() { return kLoopbackConfluoCallInfoBlobKey; }
const char* loopbackConfluoErrorKey() { return kLoopbackConfluoErrorKey; }
const char* loopbackConfluoCallIDKey() { return kLoopbackConfluoCallIDKey; }
const char* loopbackConfluoConnTypeKey() { return kLoopbackConfluoConnTypeKey; }
const char* loopbackConfluoLocalCellKey() { return kLoopbackConfluoLocalCellKey; }
const char* loopbackConfluoRemoteCellKey() { return kLoopbackConfluoRemoteCellKey; }
const char* loopbackConfluoDetailedErrorKey() { return LDXErrorDetailedError; }
const char* loopbackConfluoReturnCodeKey() { return LDXErrorReturnCode; }

// The code is stored twice, as the error's own code and under LDXErrorReturnCode beside the detail
// text, so a reader of the info dictionary alone still finds it.
HVXError loopbackConfluoError(int64_t code, const std::string& detail) {
  hvx::ValueDictionary info;
  info.set(LDXErrorDetailedError, hvx::Value(detail));
  info.set(LDXErrorReturnCode, hvx::Value(code));
  return HVXError(kLDXErrorDomain, code, std::move(info));
}

class LoopbackConfluoClass final : public ConfluoClass {
 public:
  std::shared_ptr<Confluo> makeConference() override { return LoopbackConfluo::create(); }
};

}  // namespace

std::shared_ptr<LoopbackConfluo> LoopbackConfluo::create() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  // The port stays 0, so the kernel picks a free one at bind; getsockname then reads it back for
  // the invite blobs.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    // The message is built before close, which could overwrite errno.
    hvx::logWarning(kLoopbackConfluoLog, "No engine socket: %@", std::string(std::strerror(errno)));
    ::close(fd);
    return nullptr;
  }
  std::shared_ptr<LoopbackConfluo> engine(new LoopbackConfluo(fd, ntohs(address.sin_port)));
  // The engine owns the source and the source owns this handler. A strong pointer here would close
  // a cycle, and the destructor would never run.
  std::weak_ptr<LoopbackConfluo> weak = engine;
  engine->source_ = platform::ReadSource::create(fd, engine->queue_, [weak]() {
    if (std::shared_ptr<LoopbackConfluo> self = weak.lock()) self->readDatagrams();
  });
  // The engine already owns the descriptor, so dropping it here closes the socket through the
  // destructor.
  if (!engine->source_) return nullptr;
  return engine;
}

LoopbackConfluo::LoopbackConfluo(int fd, uint16_t port)
    : fd_(fd), port_(port), queue_(platform::Queue::serial("com.vexlo.hvx.confluo", QualityOfService::UserInitiated)) {}

LoopbackConfluo::~LoopbackConfluo() {
  // The source must stop watching before the descriptor is closed, because the kernel may give the
  // same number to another file at once.
  if (source_) source_->cancel();
  source_.reset();
  ::close(fd_);
}

void LoopbackConfluo::setDelegate(std::weak_ptr<ConfluoDelegate> delegate) {
  std::lock_guard lock(mutex_);
  delegate_ = std::move(delegate);
}

// Hands out a strong pointer, which keeps the delegate alive during a callback made after the lock
// is gone. Callers must not hold mutex_, since it is not recursive.
std::shared_ptr<ConfluoDelegate> LoopbackConfluo::currentDelegate() {
  std::lock_guard lock(mutex_);
  return delegate_.lock();
}

uint32_t LoopbackConfluo::initializeNewCall() {
  std::lock_guard lock(mutex_);
  // Starting at 0 forces at least one draw. The loop draws again on 0, which the wire decoders
  // refuse, and on an ID already in the map; stopped calls stay there, so their IDs are not reused
  // by this engine.
  uint32_t callID = 0;
  while (callID == 0 || calls_.count(callID) != 0) callID = static_cast<uint32_t>(platform::Random::next());
  calls_[callID] = Call{};
  return callID;
}

void LoopbackConfluo::setPeerCNCallID(const std::optional<std::string>& peerCN, uint32_t callID) {
  std::lock_guard lock(mutex_);
  if (auto found = calls_.find(callID); found != calls_.end()) found->second.peerCN = peerCN;
}

// Gives the block either an invite or an error, on the caller's queue and not before this method
// has queued it. The remote dictionary and the timeout have no effect on the result, and the
// call's phase stays as it is.
void LoopbackConfluo::inviteDictionaryForCallID(uint32_t callID, const std::optional<hvx::ValueDictionary>&,
                                                double, InviteDictionaryBlock block, platform::Queue queue) {
  std::optional<hvx::ValueDictionary> invite;
  std::optional<HVXError> error;
  bool known = false;
  {
    std::lock_guard lock(mutex_);
    known = calls_.count(callID) != 0;
  }
  // Sized up front because secureRandomFill fills the existing bytes. Each invite gets a fresh
  // set, even for the same call.
  hvx::Data ske(kConfluoSKEBlobLength);
  if (!known) {
    error = loopbackConfluoError(kLDXErrorNoSuchCall, "no such call");
  } else if (!hvx::crypto::secureRandomFill(ske)) {
    error = loopbackConfluoError(kLDXErrorSocketFailed, "no random bytes");
  } else {
    invite.emplace();
    // With port 5000 (0x1388) and call 7 the blob is 01, 7F 00 00 01, 13 88, 00 00 00 07: 11
    // bytes, the length the peer's decoder demands.
    invite->set(kLoopbackConfluoConnectionBlobKey,
                hvx::Value(encodeConfluoConnectionBlob(ConfluoEndpoint{INADDR_LOOPBACK, port_, callID})));
    invite->set(kLoopbackConfluoSKEBlobKey, hvx::Value(std::move(ske)));
    invite->set(kLoopbackConfluoCallInfoBlobKey, hvx::Value(encodeConfluoCallInfoBlob(callID)));
  }
  queue.async([block = std::move(block), invite, error]() { block(invite, error); });
}

void LoopbackConfluo::setPeerProtocolVersionForCallID(uint32_t version, uint32_t callID) {
  std::lock_guard lock(mutex_);
  if (auto found = calls_.find(callID); found != calls_.end()) found->second.peerProtocolVersion = version;
}

// True means only that the handshake is queued; its outcome reaches the delegate through
// reportStart. On false nothing is queued and the phase is unchanged, so an idle call can be
// started again with better invite data.
bool LoopbackConfluo::startConnectionWithCallID(uint32_t callID, const std::optional<hvx::ValueDictionary>& inviteData,
                                                bool, const std::optional<hvx::ValueDictionary>&, bool,
                                                const VQCapabilities&, std::optional<HVXError>* error) {
  const hvx::Value* blob = inviteData ? inviteData->find(kLoopbackConfluoConnectionBlobKey) : nullptr;
  // A missing dictionary, a missing key, a value that is not data and a malformed blob all end up
  // as no peer, which is reported once the call itself has been checked.
  const std::optional<ConfluoEndpoint> peer =
      blob && blob->dataValue() ? decodeConfluoConnectionBlob(*blob->dataValue()) : std::nullopt;
  {
    std::lock_guard lock(mutex_);
    auto found = calls_.find(callID);
    // Only an idle call can start. A second start, or a start after a stop, gets the same error as
    // an unknown ID.
    if (found == calls_.end() || found->second.phase != Phase::idle) {
      if (error) *error = loopbackConfluoError(kLDXErrorNoSuchCall, "no such call");
      return false;
    }
    if (!peer) {
      if (error) *error = loopbackConfluoError(kLDXErrorNoPeerAddress, "the invite data names no peer");
      return false;
    }
    // Phase and peer change under one lock and before the first hello is queued, so
    // receiveDatagram can match an early datagram from the peer against a complete entry.
    found->second.phase = Phase::starting;
    found->second.peer = *peer;
  }
  std::weak_ptr<LoopbackConfluo> weak = weak_from_this();
  // 10 / 1 gives 10 tries: hellos go out with 10 down to 1 remaining, and the run with 0, about 10
  // seconds after the first, reports the timeout.
  queue_.async([weak, callID]() {
    if (std::shared_ptr<LoopbackConfluo> self = weak.lock())
      self->sendHello(callID, static_cast<int>(kStartTimeout / kHelloInterval));
  });
  return true;
}

// Each run sends one hello and schedules the next. No timer is cancelled: once the call is started
// or stopped, the next run sees the phase and ends the chain.
void LoopbackConfluo::sendHello(uint32_t callID, int remaining) {
  ConfluoEndpoint peer;
  {
    std::lock_guard lock(mutex_);
    auto found = calls_.find(callID);
    if (found == calls_.end() || found->second.phase != Phase::starting) return;
    if (remaining <= 0) {
      // Set under the lock, so an answer that comes later is dropped and the call can't be
      // reported as started after its timeout.
      found->second.phase = Phase::stopped;
    } else {
      peer = found->second.peer;
    }
  }
  if (remaining <= 0) {
    hvx::logWarning(kLoopbackConfluoLog, "Call %u: no answer from the peer", callID);
    reportStart(callID, loopbackConfluoError(kLDXErrorStartTimedOut, "the peer did not answer"));
    return;
  }
  sendDatagram(peer, ConfluoDatagramType::hello, callID);
  std::weak_ptr<LoopbackConfluo> weak = weak_from_this();
  queue_.after(kHelloInterval, [weak, callID, remaining]() {
    if (std::shared_ptr<LoopbackConfluo> self = weak.lock()) self->sendHello(callID, remaining - 1);
  });
}

void LoopbackConfluo::sendDataForCallID(const hvx::Data& data, uint32_t callID, bool) {
  ConfluoEndpoint peer;
  {
    std::lock_guard lock(mutex_);
    auto found = calls_.find(callID);
    // Data sent before the handshake is done or after a stop is dropped without a report to the
    // caller.
    if (found == calls_.end() || found->second.phase != Phase::started) return;
    peer = found->second.peer;
  }
  // Payloads are not split: 2000 bytes go out, 2001 are dropped here, as the peer's decoder would
  // refuse them.
  if (data.size() > kConfluoMaxDataLength) {
    hvx::logWarning(kLoopbackConfluoLog, "Call %u: %u bytes are more than a datagram carries", callID,
                    static_cast<uint64_t>(data.size()));
    return;
  }
  sendDatagram(peer, ConfluoDatagramType::data, callID, data);
}

void LoopbackConfluo::stopCallID(uint32_t callID) {
  ConfluoEndpoint peer;
  {
    std::lock_guard lock(mutex_);
    auto found = calls_.find(callID);
    if (found == calls_.end()) return;
    // The old phase decides who hears of the stop. An idle call has no peer yet and is only
    // marked; a call already stopped stays silent, so a repeated stop sends and reports nothing.
    const Phase was = found->second.phase;
    found->second.phase = Phase::stopped;
    if (was != Phase::starting && was != Phase::started) return;
    peer = found->second.peer;
  }
  sendDatagram(peer, ConfluoDatagramType::stop, callID);
  std::weak_ptr<LoopbackConfluo> weak = weak_from_this();
  // Queued so that the delegate is not called from inside stopCallID, where the caller may hold
  // locks of its own.
  queue_.async([weak, callID]() {
    if (std::shared_ptr<LoopbackConfluo> self = weak.lock()) self->reportStop(callID);
  });
}

void LoopbackConfluo::sendDatagram(const ConfluoEndpoint& peer, ConfluoDatagramType type, uint32_t sourceCallID,
                                   const hvx::Data& payload) {
  // The destination is the ID the peer chose for its call, and the source is ours; the receiver
  // looks up the first and checks the second.
  const hvx::Data bytes = encodeConfluoDatagram(ConfluoDatagram{type, peer.callID, sourceCallID, payload});
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(peer.address);
  to.sin_port = htons(peer.port);
  if (::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0)
    hvx::logWarning(kLoopbackConfluoLog, "Call %u: send failed: %@", sourceCallID, std::string(std::strerror(errno)));
}

void LoopbackConfluo::readDatagrams() {
  // One byte more than the largest valid datagram of 2010. A longer one then reads as 2011 bytes
  // and is refused; with an exact buffer it would be cut to 2010 and pass as whole.
  uint8_t buffer[kConfluoDatagramHeaderLength + kConfluoMaxDataLength + 1];
  for (int i = 0; i < kLoopbackConfluoReadsPerTurn; ++i) {
    sockaddr_in from{};
    socklen_t fromLength = sizeof from;
    const ssize_t got =
        ::recvfrom(fd_, buffer, sizeof buffer, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fromLength);
    // An empty socket ends the turn here, and so does a real receive error.
    if (got < 0) return;
    receiveDatagram(std::span<const uint8_t>(buffer, static_cast<size_t>(got)), ntohl(from.sin_addr.s_addr),
                    ntohs(from.sin_port));
  }
}

void LoopbackConfluo::receiveDatagramForTesting(std::span<const uint8_t> bytes, uint32_t fromAddress,
                                                uint16_t fromPort) {
  receiveDatagram(bytes, fromAddress, fromPort);
}

void LoopbackConfluo::receiveDatagram(std::span<const uint8_t> bytes, uint32_t fromAddress, uint16_t fromPort) {
  const std::optional<ConfluoDatagram> datagram = decodeConfluoDatagram(bytes);
  if (!datagram) return;
  const uint32_t callID = datagram->destinationCallID;
  ConfluoEndpoint peer;
  bool started = false;
  bool stopped = false;
  {
    std::lock_guard lock(mutex_);
    auto found = calls_.find(callID);
    if (found == calls_.end()) return;
    Call& call = found->second;
    // A hello that arrives before the local start is dropped; the peer's repeated hellos let the
    // call connect once this side has started.
    if (call.phase != Phase::starting && call.phase != Phase::started) return;
    // Only the call's peer speaks for it.
    if (call.peer.address != fromAddress || call.peer.port != fromPort || call.peer.callID != datagram->sourceCallID)
      return;
    peer = call.peer;
    switch (datagram->type) {
      // Either type proves that the peer is there. `started` is true only on the move out of
      // starting, so repeated hellos don't report the start again.
      case ConfluoDatagramType::hello:
      case ConfluoDatagramType::helloAck:
        started = call.phase == Phase::starting;
        call.phase = Phase::started;
        break;
      case ConfluoDatagramType::data:
        // Data can overtake the handshake on UDP; until the call has started it is dropped, so the
        // delegate sees no data before the start.
        if (call.phase != Phase::started) return;
        break;
      case ConfluoDatagramType::stop:
        call.phase = Phase::stopped;
        stopped = true;
        break;
    }
  }
  // Answered even when the call had already started, because the earlier answer may have been
  // lost. Sending and reporting wait until the lock is released, since currentDelegate takes it
  // again.
  if (datagram->type == ConfluoDatagramType::hello) sendDatagram(peer, ConfluoDatagramType::helloAck, callID);
  if (started) reportStart(callID, std::nullopt);
  if (stopped) reportStop(callID);
  if (datagram->type == ConfluoDatagramType::data) {
    if (std::shared_ptr<ConfluoDelegate> delegate = currentDelegate())
      delegate->conferenceDidReceiveDataForCallID(*this, datagram->payload, callID);
  }
}

void LoopbackConfluo::reportStart(uint32_t callID, const std::optional<HVXError>& error) {
  ConfluoUserInfo info;
  info[kLoopbackConfluoCallIDKey] = static_cast<int64_t>(callID);
  info[kLoopbackConfluoConnTypeKey] = kLoopbackConnectionType;
  info[kLoopbackConfluoLocalCellKey] = int64_t{0};
  info[kLoopbackConfluoRemoteCellKey] = int64_t{0};
  // The error key is present only on failure; the other four keys are set either way.
  if (error) info[kLoopbackConfluoErrorKey] = *error;
  if (std::shared_ptr<ConfluoDelegate> delegate = currentDelegate())
    delegate->conferenceDidStartSessionWithUserInfo(*this, !error.has_value(), info);
}

void LoopbackConfluo::reportStop(uint32_t callID) {
  if (std::shared_ptr<ConfluoDelegate> delegate = currentDelegate())
    delegate->conferenceDidStopWithCallIDError(*this, callID, std::nullopt);
}

// The classes and symbols must be registered under the same library name, as lookups go by library
// and name.
void registerLudrixServices() {
  const std::shared_ptr<hvx::WeakLinkRegistry> registry = hvx::WeakLinkRegistry::shared();
  const std::string library(kLudrixServicesLibraryName);
  registry->registerClass(library, std::string(kConfluoClassName), std::make_shared<LoopbackConfluoClass>());
  registry->registerClass(library, std::string(kVQCapabilitiesClassName), std::make_shared<VQCapabilitiesClass>());
  const std::pair<std::string_view, ConfluoKeyFunction> symbols[] = {
      {kConfluoInviteDataConnectionBlobSymbol, &loopbackConfluoConnectionBlobKey},
      {kConfluoInviteDataSKEBlobSymbol, &loopbackConfluoSKEBlobKey},
      {kConfluoInviteDataCallInfoBlobSymbol, &loopbackConfluoCallInfoBlobKey},
      {kLDXDidStartParameterErrorSymbol, &loopbackConfluoErrorKey},
      {kLDXDidStartParameterCallIDSymbol, &loopbackConfluoCallIDKey},
      {kLDXDidStartParameterConnTypeSymbol, &loopbackConfluoConnTypeKey},
      {kLDXDidStartParameterLocalUseCellSymbol, &loopbackConfluoLocalCellKey},
      {kLDXDidStartParameterRemoteUseCellSymbol, &loopbackConfluoRemoteCellKey},
      {kLDXErrorDetailedErrorSymbol, &loopbackConfluoDetailedErrorKey},
      {kLDXErrorReturnCodeSymbol, &loopbackConfluoReturnCodeKey},
  };
  // The cast only fits the registry's common pointer type. Whoever looks a symbol up must cast it
  // back to ConfluoKeyFunction before calling it.
  for (const auto& [name, function] : symbols)
    registry->registerSymbol(library, std::string(name), reinterpret_cast<hvx::WeakLinkedFunction>(function));
}

}  // namespace platform::conference
