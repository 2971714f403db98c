#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/vif/VirtualInterface.h"
#include "platform/vif/VirtualInterfaceFactory.h"

namespace platform {

// An interface in memory for tests of the code above it: it keeps what is written, hands the
// packets a test delivers to the read handler on its queue (held back while reading is paused;
// made with std::make_shared, as its factory does),
// and fails writes or configuration calls on command. It answers as a TUN device would (index,
// the TUN device's MTU range and defaults), under the kind it was made with.
class FakeVirtualInterface final : public VirtualInterface, public std::enable_shared_from_this<FakeVirtualInterface> {
 public:
  FakeVirtualInterface(std::string name, uint32_t index, VirtualInterfaceKind kind = VirtualInterfaceKind::tun);

  VirtualInterfaceKind kind() const override { return kind_; }
  const std::string& name() const override { return name_; }
  uint32_t index() const override { return index_; }
  int setMTU(uint32_t mtu) override;
  uint32_t mtu() const override;
  int addAddress(const VirtualInterfaceAddress& address) override;
  std::vector<VirtualInterfaceAddress> addresses() const override;
  int setUp(bool up) override;
  bool isUp() const override;
  bool startReading(Queue queue, PacketHandler handler, std::string* error = nullptr) override;
  void setReading(bool on) override;
  int writePacket(std::span<const uint8_t> packet) override;
  void invalidate() override;
  bool isValid() const override;
  hvx::UniqueFd takeOtherSide() override { return {}; }

  // The test's side. Any thread.
  // Posts `packet` to the read handler's queue, or keeps it until reading starts or resumes.
  void deliverPacket(std::vector<uint8_t> packet);
  std::vector<std::vector<uint8_t>> writtenPackets() const;
  // Every later write answers `error` (0: writes succeed again).
  void failWritesWith(int error);
  // Every later setMTU, addAddress and setUp answers `error` (0: they succeed again).
  void failConfigurationWith(int error);
  bool isReading() const;

 private:
  void postWaitingPacketsLocked();
  void handWaitingPackets();

  const std::string name_;
  const uint32_t index_;
  const VirtualInterfaceKind kind_;
  mutable std::mutex mutex_;
  bool valid_ = true;
  uint32_t mtu_ = 1500;
  bool up_ = false;
  std::vector<VirtualInterfaceAddress> addresses_;
  int writeError_ = 0;
  int configurationError_ = 0;
  std::vector<std::vector<uint8_t>> written_;
  Queue queue_;
  std::shared_ptr<PacketHandler> handler_;
  bool reading_ = false;
  std::deque<std::vector<uint8_t>> waiting_;
};

// Makes FakeVirtualInterfaces named as asked ("fake0", "fake1", ... when no name is given),
// indexes from 100, and keeps each so that a test can reach the interfaces the code made.
class FakeVirtualInterfaceFactory final : public VirtualInterfaceFactory {
 public:
  explicit FakeVirtualInterfaceFactory(VirtualInterfaceKind kind = VirtualInterfaceKind::tun) : kind_(kind) {}

  std::shared_ptr<VirtualInterface> create(const std::string& name, std::string* error = nullptr) override;

  // Every later create answers null with `reason` (empty: creation works again). Any thread.
  void failCreationWith(std::string reason);
  // The interfaces made so far, oldest first. Any thread.
  std::vector<std::shared_ptr<FakeVirtualInterface>> interfaces() const;

 private:
  const VirtualInterfaceKind kind_;
  mutable std::mutex mutex_;
  std::string failure_;
  std::vector<std::shared_ptr<FakeVirtualInterface>> made_;
};

}  // namespace platform
