#include "platform/vif/fake/FakeVirtualInterface.h"

#include <cerrno>
#include <cstring>

namespace platform {

FakeVirtualInterface::FakeVirtualInterface(std::string name, uint32_t index, VirtualInterfaceKind kind)
    : name_(std::move(name)), index_(index), kind_(kind) {}

int FakeVirtualInterface::setMTU(uint32_t mtu) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!valid_) return ENODEV;
  if (configurationError_) return configurationError_;
  if (mtu < 68 || mtu > 65535) return EINVAL;
  mtu_ = mtu;
  return 0;
}

uint32_t FakeVirtualInterface::mtu() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return valid_ ? mtu_ : 0;
}

int FakeVirtualInterface::addAddress(const VirtualInterfaceAddress& address) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!valid_) return ENODEV;
  if (configurationError_) return configurationError_;
  if (address.prefixLength > 128) return EINVAL;
  for (const VirtualInterfaceAddress& known : addresses_) {
    if (std::memcmp(&known.address, &address.address, sizeof address.address) == 0) return EEXIST;
  }
  addresses_.push_back(address);
  return 0;
}

std::vector<VirtualInterfaceAddress> FakeVirtualInterface::addresses() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return addresses_;
}

int FakeVirtualInterface::setUp(bool up) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!valid_) return ENODEV;
  if (configurationError_) return configurationError_;
  up_ = up;
  return 0;
}

bool FakeVirtualInterface::isUp() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return valid_ && up_;
}

bool FakeVirtualInterface::startReading(Queue queue, PacketHandler handler, std::string* error) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!valid_ || handler_ || !queue || !handler) {
    if (error) *error = !valid_ ? "the interface is invalidated" : handler_ ? "the interface is already read"
                                                                             : "no queue or no handler";
    return false;
  }
  queue_ = std::move(queue);
  handler_ = std::make_shared<PacketHandler>(std::move(handler));
  reading_ = true;
  postWaitingPacketsLocked();
  return true;
}

void FakeVirtualInterface::setReading(bool on) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!handler_) return;
  reading_ = on;
  postWaitingPacketsLocked();
}

int FakeVirtualInterface::writePacket(std::span<const uint8_t> packet) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!valid_) return ENODEV;
  if (packet.size() > kMaxPacketBytes) return EMSGSIZE;
  if (writeError_) return writeError_;
  written_.emplace_back(packet.begin(), packet.end());
  return 0;
}

void FakeVirtualInterface::invalidate() {
  std::lock_guard<std::mutex> lock(mutex_);
  valid_ = false;
  handler_.reset();
  reading_ = false;
  waiting_.clear();
  addresses_.clear();
}

bool FakeVirtualInterface::isValid() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return valid_;
}

void FakeVirtualInterface::deliverPacket(std::vector<uint8_t> packet) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!valid_) return;
  waiting_.push_back(std::move(packet));
  postWaitingPacketsLocked();
}

std::vector<std::vector<uint8_t>> FakeVirtualInterface::writtenPackets() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return written_;
}

void FakeVirtualInterface::failWritesWith(int error) {
  std::lock_guard<std::mutex> lock(mutex_);
  writeError_ = error;
}

void FakeVirtualInterface::failConfigurationWith(int error) {
  std::lock_guard<std::mutex> lock(mutex_);
  configurationError_ = error;
}

bool FakeVirtualInterface::isReading() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return reading_;
}

// Packets are handed on by a task on the handler's queue that takes them while reading is on,
// so a pause or an invalidation before the task runs still holds them back or drops them, as a
// real interface's waiting packets are.
void FakeVirtualInterface::postWaitingPacketsLocked() {
  if (!reading_ || !handler_ || waiting_.empty()) return;
  std::weak_ptr<FakeVirtualInterface> self = weak_from_this();
  queue_.async([self] {
    if (std::shared_ptr<FakeVirtualInterface> live = self.lock()) live->handWaitingPackets();
  });
}

void FakeVirtualInterface::handWaitingPackets() {
  for (;;) {
    std::shared_ptr<PacketHandler> handler;
    std::vector<uint8_t> packet;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!reading_ || !handler_ || waiting_.empty()) return;
      handler = handler_;
      packet = std::move(waiting_.front());
      waiting_.pop_front();
    }
    (*handler)(std::span<const uint8_t>(packet));
  }
}

std::shared_ptr<VirtualInterface> FakeVirtualInterfaceFactory::create(const std::string& name, std::string* error) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!failure_.empty()) {
    if (error) *error = failure_;
    return nullptr;
  }
  const uint32_t index = 100 + static_cast<uint32_t>(made_.size());
  auto made = std::make_shared<FakeVirtualInterface>(name.empty() ? "fake" + std::to_string(made_.size()) : name,
                                                     index, kind_);
  made_.push_back(made);
  return made;
}

void FakeVirtualInterfaceFactory::failCreationWith(std::string reason) {
  std::lock_guard<std::mutex> lock(mutex_);
  failure_ = std::move(reason);
}

std::vector<std::shared_ptr<FakeVirtualInterface>> FakeVirtualInterfaceFactory::interfaces() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return made_;
}

}  // namespace platform
