#include "tests/support/wirelink/WireLinkManager.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/runtime/TransportThread.h"

namespace hvx::test {

namespace {

// Sender and reader share these bits, and the far end may be another process, so both must be
// built with the same values.
constexpr uint8_t kWireFlagCloud = 0x01;
constexpr uint8_t kWireFlagControl = 0x02;
constexpr uint8_t kWireFlagDefaultPaired = 0x04;
constexpr uint8_t kWireFlagFlush = 0x08;
// Links deliver tunnel packets with writable room in front (the tunnel rebuilds headers there).
constexpr size_t kWireReceiveHeadroom = 16;
// Reads per readiness, so that one busy wire does not hold the transport thread.
constexpr int kWireReadsPerTurn = 64;

}  // namespace

std::pair<hvx::UniqueFd, hvx::UniqueFd> WireLinkManager::makeWire() {
  int ends[2] = {-1, -1};
  // SOCK_SEQPACKET keeps message boundaries, so one receive yields exactly one packet, and it
  // still signals when the far end closes.
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends) != 0) return {};
  // Room for a burst of a TCP window without refusals.
  const int bytes = 4 << 20;
  // Each end asks for 4194304 bytes. Failures are ignored because a smaller buffer only brings
  // BufferFull sooner.
  for (int end : ends) {
    ::setsockopt(end, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
    ::setsockopt(end, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  }
  return {hvx::UniqueFd(ends[0]), hvx::UniqueFd(ends[1])};
}

WireLinkManager::WireLinkManager(hvx::UniqueFd wire, std::string peerCbuuid, std::string peerUniqueID)
    : wire_(std::move(wire)), peerCbuuid_(std::move(peerCbuuid)), peerUniqueID_(std::move(peerUniqueID)) {}

// The watch goes first, while the descriptor is still open; wire_ closes it after this body.
WireLinkManager::~WireLinkManager() {
  if (watching_) HVXTransportThreadRemoveSocket(wire_.get());
}

// Each call returns this same manager with its delegate replaced, or null once the manager is
// gone.
std::function<std::shared_ptr<HVXLinkManager>(std::weak_ptr<HVXLinkDelegate>)> WireLinkManager::maker() {
  std::weak_ptr<WireLinkManager> weak = weak_from_this();
  return [weak](std::weak_ptr<HVXLinkDelegate> delegate) -> std::shared_ptr<HVXLinkManager> {
    std::shared_ptr<WireLinkManager> manager = weak.lock();
    if (manager) manager->setDelegate(std::move(delegate));
    return manager;
  };
}

void WireLinkManager::start() {
  if (!wire_.valid() || watching_) return;
  std::weak_ptr<WireLinkManager> weak = weak_from_this();
  watching_ = HVXTransportThreadAddSocket(
      wire_.get(),
      [weak] {
        if (auto manager = weak.lock()) manager->readWire();
      },
      [weak] {
        if (auto manager = weak.lock()) manager->wireWritable();
      });
  // An idle socket is nearly always writable, so an active write watch would keep reporting space
  // nobody waits for.
  if (watching_) HVXTransportThreadSuspendSocket(wire_.get(), kHVXTransportDirectionWrite);
}

void WireLinkManager::currentLinkTypeAndRATTypeForDeviceID(uint64_t* linkType, uint64_t* ratType,
                                                           const std::string& deviceID) const {
  linkInformationAskedOnTransportThread_ = platform::transportQueue().isCurrent();
  const auto found = linkInformation_.find(deviceID);
  if (linkType) *linkType = found == linkInformation_.end() ? 0 : found->second.first;
  if (ratType) *ratType = found == linkInformation_.end() ? 0 : found->second.second;
}

HVXLinkSendResult WireLinkManager::sendPacketBufferToDeviceUniqueIDCbuuid(HVXLinkPacketBuffer* packet,
                                                                           const OptionalID&, const OptionalID&) {
  // Takes over the packet unless the caller owns it, so the early return for a negative length
  // releases it too.
  hvx::LinkPacketBufferPtr owned(packet && !packet->callerOwned ? packet : nullptr);
  if (!packet || packet->length < 0) return HVXLinkSendResultInvalidParameter;
  HVXLinkSendResult result = HVXLinkSendResultSuccess;
  // While disconnected no script entry is used up; it waits for the first send after reconnecting.
  if (!connected_) {
    result = HVXLinkSendResultNotConnected;
  } else if (!script_.empty()) {
    result = script_.front();
    script_.pop_front();
  }
  const uint8_t flags = static_cast<uint8_t>((packet->cloudEnabled ? kWireFlagCloud : 0) |
                                             (packet->controlChannel ? kWireFlagControl : 0) |
                                             (packet->defaultPairedDevice ? kWireFlagDefaultPaired : 0) |
                                             (packet->flush ? kWireFlagFlush : 0));
  const bool carried = result == HVXLinkSendResultSuccess || result == HVXLinkSendResultSuccessWait;
  if (carried && wire_.valid()) {
    // Both parts leave in one call and form one message: a packet of 100 bytes travels as 101.
    iovec parts[2] = {{const_cast<uint8_t*>(&flags), 1}, {packet->data, static_cast<size_t>(packet->length)}};
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = 2;
    ssize_t written;
    do {
      // MSG_NOSIGNAL turns a closed far end into an error here instead of a SIGPIPE that would end
      // the process.
      written = ::sendmsg(wire_.get(), &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (written < 0 && errno == EINTR);
    if (written < 0) {
      result = errno == EAGAIN || errno == ENOBUFS ? HVXLinkSendResultBufferFull : HVXLinkSendResultRemoteDown;
      // Only a full wire arms the watch. After a scripted BufferFull the test must call
      // reportSpace itself.
      if (result == HVXLinkSendResultBufferFull && watching_ && !waitingForRoom_) {
        waitingForRoom_ = true;
        HVXTransportThreadResumeSocket(wire_.get(), kHVXTransportDirectionWrite);
      }
    }
  }
  // Recorded last, so that the result includes what the socket answered.
  if (recordSent_) {
    SentPacket record;
    record.bytes.assign(packet->data, packet->data + packet->length);
    record.cloudEnabled = packet->cloudEnabled;
    record.controlChannel = packet->controlChannel;
    record.defaultPairedDevice = packet->defaultPairedDevice;
    record.flush = packet->flush;
    record.result = result;
    sent_.push_back(std::move(record));
  }
  return result;
}

void WireLinkManager::flushBufferToDeviceUniqueIDCbuuid(int direction, const OptionalID&, const OptionalID&) {
  if (direction == 0) ++flushes_;
}

void WireLinkManager::reportConnected(bool connected) {
  // Set before the delegate is told, so a send made inside its callback already sees the new
  // state.
  connected_ = connected;
  std::shared_ptr<HVXLinkDelegate> delegate = delegate_.lock();
  if (!delegate) return;
  if (connected) {
    delegate->linkDidConnectForDeviceUniqueIDCbuuid(nullptr, std::nullopt, peerCbuuid_);
  } else {
    delegate->linkDidDisconnectForDeviceUniqueIDCbuuid(nullptr, std::nullopt, peerCbuuid_);
  }
}

void WireLinkManager::reportSpace(bool available) {
  if (std::shared_ptr<HVXLinkDelegate> delegate = delegate_.lock()) {
    delegate->linkHasSpaceAvailableDeviceUniqueIDCbuuid(nullptr, available, peerUniqueID_, peerCbuuid_);
  }
}

void WireLinkManager::wireWritable() {
  // Suspended before reporting, because the delegate may send at once and fill the wire again;
  // suspending afterwards would cancel that new watch.
  HVXTransportThreadSuspendSocket(wire_.get(), kHVXTransportDirectionWrite);
  waitingForRoom_ = false;
  reportSpace(true);
}

void WireLinkManager::readWire() {
  for (int turn = 0; turn < kWireReadsPerTurn; ++turn) {
    hvx::LinkPacketBufferPtr buffer(HVXLinkPacketBufferCreateWithStart(kWireReceiveHeadroom));
    if (!buffer) return;
    uint8_t flags = 0;
    iovec parts[2] = {{&flags, 1}, {buffer->data, static_cast<size_t>(buffer->capacity)}};
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = 2;
    const ssize_t received = ::recvmsg(wire_.get(), &message, MSG_DONTWAIT);
    if (received < 0 && errno == EINTR) continue;
    // An empty socket ends the turn. Zero can only mean closed, since even an empty packet carries
    // its flag byte.
    if (received <= 0) {
      // The far end closed: nothing more will come.
      if (received == 0 && watching_) {
        HVXTransportThreadRemoveSocket(wire_.get());
        watching_ = false;
      }
      return;
    }
    buffer->length = received - 1;
    buffer->cloudEnabled = flags & kWireFlagCloud;
    buffer->controlChannel = (flags & kWireFlagControl) != 0;
    buffer->defaultPairedDevice = (flags & kWireFlagDefaultPaired) != 0;
    buffer->flush = (flags & kWireFlagFlush) != 0;
    std::shared_ptr<HVXLinkDelegate> delegate = delegate_.lock();
    // Without a delegate the packet is dropped and counted in neither total.
    if (!delegate) continue;
    if (delegate->linkDidReceivePacketFromDeviceUniqueIDCbuuid(nullptr, buffer.get(), peerUniqueID_, peerCbuuid_)) {
      ++receivedAccepted_;
    } else {
      ++receivedRefused_;
    }
  }
}

}  // namespace hvx::test
