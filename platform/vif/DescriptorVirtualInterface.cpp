#include "platform/vif/DescriptorVirtualInterface.h"

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/log/QLLog.h"

namespace platform {
namespace {

constexpr hvx::LogHandle kVirtualInterfaceLog = OSLogHandleForTransportCategory("VirtualInterface");

}  // namespace

DescriptorVirtualInterface::DescriptorVirtualInterface(std::string name, hvx::UniqueFd fd)
    : name_(std::move(name)), fd_(std::move(fd)) {}

DescriptorVirtualInterface::~DescriptorVirtualInterface() { invalidate(); }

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
  if (!source_) handler_ = nullptr;
  return source_ != nullptr;
}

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
    if (sent >= 0) return 0;
    if (errno == EINTR) continue;
    return errno == EWOULDBLOCK ? EAGAIN : errno;
  }
}

void DescriptorVirtualInterface::invalidate() {
  std::unique_ptr<ReadSource> source;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!fd_) return;
    source = std::move(source_);
    if (source) source->cancel();
    willClose();
    fd_.reset();
    handler_ = nullptr;
    readBuffer_ = nullptr;
  }
  source.reset();
  lifetime_ = std::make_shared<int>(0);
}

bool DescriptorVirtualInterface::isValid() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return fd_.valid();
}

// Runs on the handler's queue, the only place that reads. The lock is not held while the
// handler runs, so the handler may write packets, invalidate the interface or release it.
void DescriptorVirtualInterface::readAvailablePackets() {
  const std::weak_ptr<int> alive = lifetime_;
  for (int packets = 0; packets < kMaxPacketsPerTurn; ++packets) {
    ssize_t length;
    std::shared_ptr<PacketHandler> handler;
    std::shared_ptr<std::vector<uint8_t>> buffer;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!fd_ || !handler_) return;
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
      if (otherSideClosed()) {
        stopReadingAfterError("the other side has closed");
        return;
      }
      continue;  // an empty packet: nothing to hand on
    }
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

}  // namespace platform
