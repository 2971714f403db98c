#include "platform/vif/DescriptorVirtualInterface.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/log/QLLog.h"
#include "platform/vif/VirtualInterfaceChannel.h"

namespace platform {
namespace {

constexpr hvx::LogHandle kVirtualInterfaceLog = OSLogHandleForTransportCategory("VirtualInterface");

}  // namespace

DescriptorVirtualInterface::DescriptorVirtualInterface(std::string name, hvx::UniqueFd fd, ChannelFault channelFault)
    : VirtualInterface(channelFault), name_(std::move(name)), fd_(std::move(fd)) {}

DescriptorVirtualInterface::~DescriptorVirtualInterface() { invalidate(); }

// Succeeds once per interface: after that source_ is set, and after invalidate fd_ is empty, so
// each later call is refused with its own reason.
bool DescriptorVirtualInterface::startReading(Queue queue, PacketHandler handler, std::string* error) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!fd_) {
    if (error) *error = "the interface is invalidated";
    return false;
  }
  if (source_) {
    if (error) *error = "the interface is already read";
    return false;
  }
  if (!queue || !handler) {
    if (error) *error = "no queue or no handler for the interface's packets";
    return false;
  }
  handler_ = std::make_shared<PacketHandler>(std::move(handler));
  readBuffer_ = std::make_shared<std::vector<uint8_t>>(kMaxPacketBytes);
  source_ = ReadSource::create(fd_.get(), std::move(queue), [this] { readAvailablePackets(); }, nullptr, error);
  // A failed create leaves source_ null; dropping the handler too returns the interface to its
  // unread state, so the call can be tried again.
  if (!source_) handler_ = nullptr;
  return source_ != nullptr;
}

// Has no effect before startReading or after invalidate, when there is no source.
void DescriptorVirtualInterface::setReading(bool on) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (source_) source_->setReading(on);
}

int DescriptorVirtualInterface::writePacket(std::span<const uint8_t> packet) {
  if (packet.size() > kMaxPacketBytes) return EMSGSIZE;
  std::lock_guard<std::mutex> lock(mutex_);
  if (!fd_) return ENODEV;
  for (;;) {
    const ssize_t sent = sendPacket(packet.data(), packet.size());
    // A write interrupted by a signal is repeated. Other failures return errno, with EWOULDBLOCK
    // folded into EAGAIN so callers test one value for a full descriptor.
    if (sent >= 0) return 0;
    if (errno == EINTR) continue;
    return errno == EWOULDBLOCK ? EAGAIN : errno;
  }
}

// The first call does the work; a later one, such as the destructor's, finds fd_ empty and
// returns.
void DescriptorVirtualInterface::invalidate() {
  std::unique_ptr<ReadSource> source;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!fd_) return;
    // The source is cancelled before the descriptor closes, because the system may give the same
    // number to another file at once. It is moved to a local so that its destruction happens after
    // the lock is released.
    source = std::move(source_);
    if (source) source->cancel();
    willClose();
    fd_.reset();
    handler_ = nullptr;
    readBuffer_ = nullptr;
  }
  source.reset();
  // Replacing the token releases the old one, which tells a read turn still on the stack that the
  // interface has ended.
  lifetime_ = std::make_shared<int>(0);
}

bool DescriptorVirtualInterface::isValid() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return fd_.valid();
}

// Runs on the handler's queue, the only place that reads. The lock is not held while the
// handler runs, so the handler may write packets, invalidate the interface or release it.
void DescriptorVirtualInterface::readAvailablePackets() {
  // Expires when invalidate replaces the token or when the interface is destroyed, so it can be
  // tested after the handler returns without touching any member.
  const std::weak_ptr<int> alive = lifetime_;
  // Bounds one turn so that a busy interface can't hold the queue; interrupted reads, empty
  // packets and dropped packets count towards the limit too.
  for (int packets = 0; packets < kMaxPacketsPerTurn; ++packets) {
    ssize_t length;
    std::shared_ptr<PacketHandler> handler;
    std::shared_ptr<std::vector<uint8_t>> buffer;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!fd_ || !handler_) return;
      // These copies keep the function and the buffer alive if the handler invalidates the
      // interface, which clears both members while the handler is still using them.
      handler = handler_;
      buffer = readBuffer_;
      length = readPacket(buffer->data(), buffer->size());
    }
    if (length < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      stopReadingAfterError(std::strerror(errno));
      return;
    }
    if (length == 0) {
      // A read of 0 can mean an empty packet or a closed peer, and the subclass decides which.
      if (otherSideClosed()) {
        stopReadingAfterError("the other side has closed");
        return;
      }
      continue;  // an empty packet: nothing to hand on
    }
    // A length beyond the buffer marks a packet that was cut, so its bytes are incomplete and
    // can't be handed on.
    if (static_cast<size_t>(length) > buffer->size()) {
      QLWarn(kVirtualInterfaceLog, "%s: dropped a packet of %lld bytes, longer than any IPv6 packet", name_,
             static_cast<long long>(length));
      continue;
    }
    // The handler may invalidate or release the interface: its own copy keeps it alive until it
    // returns, and the turn ends without touching the interface again.
    (*handler)(std::span<const uint8_t>(buffer->data(), static_cast<size_t>(length)));
    if (alive.expired()) return;
  }
}

// A descriptor that keeps failing would be readable for ever: reading stops until the
// interface is made again.
void DescriptorVirtualInterface::stopReadingAfterError(const std::string& why) {
  QLWarn(kVirtualInterfaceLog, "%s: stopped reading packets: %s", name_, why);
  std::lock_guard<std::mutex> lock(mutex_);
  if (source_) source_->setReading(false);
}

int DescriptorVirtualInterface::duplicateSocket() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!fd_) {
    errno = ENODEV;
    return -1;
  }
  // The duplicate is the caller's to close and stays open after invalidate. It shares the file
  // status flags, such as non-blocking mode, with the original, and is closed on exec.
  return ::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0);
}

// The single and the multiple handler replace each other: setting either clears the other.
void DescriptorVirtualInterface::setIPPayloadHandler(IPPayloadHandler handler) {
  ipPayloadHandler_ = std::move(handler);
  multipleIPPayloadHandler_ = nullptr;
}

void DescriptorVirtualInterface::setMultipleIPPayloadHandler(MultipleIPPayloadHandler handler) {
  multipleIPPayloadHandler_ = std::move(handler);
  ipPayloadHandler_ = nullptr;
}

// Folds "nothing waits" into 0, the same answer as an empty packet, so the batch loops below stop
// at either. The caller must hold mutex_.
ssize_t DescriptorVirtualInterface::readOnePacketLocked(uint8_t* buffer, size_t size) {
  for (;;) {
    const ssize_t length = readPacket(buffer, size);
    if (length >= 0) return length;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return -1;
  }
}

// Fills payload with pointers into packet, so it is valid no longer than those bytes. False, with
// payload untouched, for anything shorter than 40 bytes or not IP version 6.
bool DescriptorVirtualInterface::payloadOf(const uint8_t* packet, size_t length, IPPayload* payload) const {
  constexpr size_t kHeader = 40;
  if (length < kHeader || (packet[0] >> 4) != 6) return false;
  const size_t claimed = (static_cast<size_t>(packet[4]) << 8) | packet[5];
  *payload = IPPayload{};
  payload->bytes = packet + kHeader;
  // The header's length field may claim more than was read. With 60 bytes read and a claim of 32,
  // the payload is min(32, 60 - 40) = 20 bytes; a smaller claim cuts off trailing bytes.
  payload->length = std::min(claimed, length - kHeader);
  // This is the first Next Header value; extension headers aren't walked, so with one present the
  // payload starts at that extension header.
  payload->upperProtocol = packet[6];
  payload->source.sin6_family = AF_INET6;
  payload->destination.sin6_family = AF_INET6;
  std::memcpy(&payload->source.sin6_addr, packet + 8, 16);
  std::memcpy(&payload->destination.sin6_addr, packet + 24, 16);
  payload->source.sin6_scope_id = index();
  payload->destination.sin6_scope_id = index();
  return true;
}

// Reads until nothing waits or kMaxReadBatch is reached, and returns how many payloads were handed
// on. Each payload points into ipReadBuffer_, which the next read overwrites, so the handler must
// copy what it keeps.
int DescriptorVirtualInterface::readIPPayloads() {
  if (ipReadBuffer_.empty()) ipReadBuffer_.resize(kMaxPacketBytes);
  int handed = 0;
  for (uint32_t packets = 0; packets < kMaxReadBatch; ++packets) {
    ssize_t length;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Checked for each packet, because the lock is free while the handler runs and the interface
      // may be invalidated in between.
      if (!fd_) {
        errno = ENODEV;
        return -1;
      }
      length = readOnePacketLocked(ipReadBuffer_.data(), ipReadBuffer_.size());
    }
    // An error after some payloads is reported as their count; -1 is left for an error before the
    // first one.
    if (length < 0) return handed > 0 ? handed : -1;
    if (length == 0) break;
    IPPayload payload;
    if (static_cast<size_t>(length) > ipReadBuffer_.size() ||
        !payloadOf(ipReadBuffer_.data(), static_cast<size_t>(length), &payload)) {
      continue;
    }
    ++handed;
    if (ipPayloadHandler_) ipPayloadHandler_(payload);
  }
  return handed;
}

// Gathers a batch and hands it over in one call. The payloads point into batchArena_, which the
// next call clears, so they must not be kept.
int DescriptorVirtualInterface::readMultipleIPPayloads(uint32_t limit) {
  // A limit of 0 means the interface's own pending maximum, or kMaxReadBatch when that is 0 as
  // well. Whatever was asked, kMaxReadBatch is the ceiling.
  if (limit == 0) limit = maxPendingPackets() != 0 ? maxPendingPackets() : kMaxReadBatch;
  limit = std::min(limit, kMaxReadBatch);
  if (ipReadBuffer_.empty()) ipReadBuffer_.resize(kMaxPacketBytes);
  batchArena_.clear();
  batchPackets_.clear();
  for (uint32_t packets = 0; packets < limit; ++packets) {
    ssize_t length;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!fd_) {
        errno = ENODEV;
        return -1;
      }
      length = readOnePacketLocked(ipReadBuffer_.data(), ipReadBuffer_.size());
    }
    if (length < 0) {
      if (batchPackets_.empty()) return -1;
      break;
    }
    if (length == 0) break;
    if (static_cast<size_t>(length) > ipReadBuffer_.size()) continue;
    // Offsets are stored, not pointers, since the insert may reallocate the arena. Packets of 100
    // and 60 bytes give (0, 100) and (100, 60).
    batchPackets_.emplace_back(batchArena_.size(), static_cast<size_t>(length));
    batchArena_.insert(batchArena_.end(), ipReadBuffer_.begin(), ipReadBuffer_.begin() + length);
  }
  // The arena no longer moves: the payloads may point into it.
  batchPayloads_.clear();
  for (const auto& [offset, length] : batchPackets_) {
    IPPayload payload;
    if (payloadOf(batchArena_.data() + offset, length, &payload)) batchPayloads_.push_back(payload);
  }
  if (!batchPayloads_.empty() && multipleIPPayloadHandler_) multipleIPPayloadHandler_(batchPayloads_);
  // Packets that payloadOf refuses are left out, so the result may be less than the number read,
  // down to 0.
  return static_cast<int>(batchPayloads_.size());
}

int DescriptorVirtualInterface::setChannelEnabled(bool enabled) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!fd_) return ENODEV;
  channelEnabled_ = enabled;
  // Each enabling draws a new UUID, so one copied before it no longer opens a channel.
  channelUUID_ = enabled ? randomNexusUUID() : NexusUUID{};
  return 0;
}

int DescriptorVirtualInterface::copyChannelUUID(NexusUUID* uuid) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!fd_) return ENODEV;
  if (!channelEnabled_) return EINVAL;
  if (channelFault() == ChannelFault::uuidRead) return EIO;
  if (uuid) *uuid = channelUUID_;
  return 0;
}

// Needs an enabled channel and the current UUID, as copyChannelUUID gives it. On failure it
// returns null and puts the errno value in error; on success error becomes 0.
std::shared_ptr<VirtualInterfaceChannel> DescriptorVirtualInterface::createChannel(const NexusUUID& uuid, int* error) {
  std::lock_guard<std::mutex> lock(mutex_);
  int failure = 0;
  if (!fd_) {
    failure = ENODEV;
  } else if (!channelEnabled_ || uuid != channelUUID_) {
    failure = EINVAL;
  } else if (channelFault() == ChannelFault::creation) {
    failure = EIO;
  }
  hvx::UniqueFd duplicate;
  if (failure == 0) {
    // The channel owns a duplicate, so closing either descriptor leaves the other open.
    duplicate = hvx::UniqueFd(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
    if (!duplicate) failure = errno;
  }
  if (failure != 0) {
    if (error) *error = failure;
    return nullptr;
  }
  if (error) *error = 0;
  return std::make_shared<VirtualInterfaceChannel>(uuid, std::move(duplicate));
}

}  // namespace platform
