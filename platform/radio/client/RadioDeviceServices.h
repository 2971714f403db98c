/*
 * Gives each client of a RadioDeviceClient a thin object that turns service calls into work for
 * the device's conversation and the radio's events into calls on a delegate. The proximity,
 * central and pipe services hold the device strongly while the device refers back to them weakly,
 * so the two sides form no ownership cycle. Events come back through deliver(), which hops to the
 * delegate's queue. An open pipe works differently: it has no delegate or device of its own, ties
 * a name and an id to a peer and an owned stream, and is kept by the device in a map.
 */
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/base/UniqueFd.h"
#include "platform/radio/client/RadioDeviceClient.h"
#include "platform/radio/services/RadioDelivery.h"

// The client objects a RadioDeviceClient makes (internal to platform/radio/client).

namespace platform {

HVXError radioError(int64_t code, const std::string& text);

// Must be owned by a shared_ptr before it is used: requests capture shared_from_this() and
// deliveries weak_from_this(). Without an owner the first throws std::bad_weak_ptr, and the second
// gives an empty pointer, so events would vanish silently.
class RadioDeviceVelith final : public RZVelith, public std::enable_shared_from_this<RadioDeviceVelith> {
 public:
  RadioDeviceVelith(std::shared_ptr<RadioDeviceClient> device, RadioDelivery<RZVelithDelegate> delivery)
      : device_(std::move(device)), delivery_(std::move(delivery)) {}

  // Posts `call(delegate, *this)` to the delegate's queue.
  template <class Call>
  void deliver(Call call) {
    // Only a weak reference travels with the posted block, so a queued event does not keep a
    // released client alive: if the last owner lets go first, lock() gives null and the event is
    // skipped. Once lock() succeeds, the local shared_ptr holds the object until the call returns.
    delivery_.post([self = weak_from_this(), call = std::move(call)](RZVelithDelegate& d) mutable {
      if (const auto velith = self.lock()) call(d, *velith);
    });
  }

  void invalidate() override;
  // Read straight from the device without a hop to its queue, so the value can be newer than the
  // last state event the delegate has seen. This service reports leState(), while the central and
  // pipe services report classicState(); the two are separate and can differ.
  int64_t state() const override { return device_->leState(); }
  void connectToPeer(const std::optional<RadioUUID>& peer) override;
  void disconnectFromPeer(const std::optional<RadioUUID>& peer) override;
  void sendDataToPeer(const hvx::Data& data, const std::optional<RadioUUID>& peer) override;
  void startAdvertisingOfTypeWithData(int64_t type, const hvx::Data& data) override;
  void stopAdvertisingOfType(int64_t type) override;
  void startScanningForTypeWithDataPeers(int64_t type, const hvx::Data& data,
                                         const std::optional<std::vector<RadioUUID>>& peers) override;
  void startScanningForTypeWithDataMaskPeers(int64_t type, const hvx::Data& data, const hvx::Data& mask,
                                             const std::optional<std::vector<RadioUUID>>& peers) override;
  void startScanningForTypeWithDataMaskPeersBoostedScanDuplicates(int64_t type, const hvx::Data& data,
                                                                  const std::optional<hvx::Data>& mask,
                                                                  const std::optional<std::vector<RadioUUID>>& peers,
                                                                  bool boostedScan, bool duplicates) override;
  void stopScanningForType(int64_t type) override;

 private:
  void request(radio::RadioMessage message);
  void scan(radio::LeScanStart request, const std::optional<std::vector<RadioUUID>>& peers);

  std::shared_ptr<RadioDeviceClient> device_;
  RadioDelivery<RZVelithDelegate> delivery_;
};

class RadioDeviceCentral final : public BluetoothCentralService,
                                 public std::enable_shared_from_this<RadioDeviceCentral> {
 public:
  RadioDeviceCentral(std::shared_ptr<RadioDeviceClient> device, RadioDelivery<BluetoothCentralServiceDelegate> delivery)
      : device_(std::move(device)), delivery_(std::move(delivery)) {}

  template <class Call>
  void deliver(Call call) {
    // The block holds the service weakly, as in RadioDeviceVelith; `mutable` lets a callable that
    // changes or moves out of its own captures run.
    delivery_.post([self = weak_from_this(), call = std::move(call)](BluetoothCentralServiceDelegate& d) mutable {
      if (const auto central = self.lock()) call(d, *central);
    });
  }

  int64_t state() const override { return device_->classicState(); }
  std::vector<std::shared_ptr<BluetoothPeripheral>> retrievePeripheralsWithIdentifiers(
      const std::vector<RadioUUID>& identifiers) override;
  void connectPeripheral(const std::shared_ptr<BluetoothPeripheral>& peripheral) override;
  void cancelPeripheralConnection(const std::shared_ptr<BluetoothPeripheral>& peripheral) override;
  void invalidate() override;

 private:
  std::shared_ptr<RadioDeviceClient> device_;
  RadioDelivery<BluetoothCentralServiceDelegate> delivery_;
};

// The identifier and the queue are fixed at construction; only the host state and the observer
// bookkeeping change later.
class RadioDevicePipePeer final : public BluetoothPipePeer {
 public:
  RadioDevicePipePeer(std::string identifier, int64_t hostState, Queue queue)
      : identifier_(std::move(identifier)), hostState_(hostState), queue_(std::move(queue)) {}

  // Always holds a value here, though the interface allows a peer without one.
  std::optional<std::string> identifier() const override { return identifier_; }
  int64_t hostState() const override { return hostState_.load(); }
  uint64_t addHostStateObserver(HostStateObserver observer) override;
  void removeHostStateObserver(uint64_t token) override;
  // The radio told a new state: observers run on the service's queue when it changed.
  void setHostState(int64_t state);

 private:
  void notify(const std::shared_ptr<HostStateObserver>& observer, int64_t state);

  const std::string identifier_;
  // Atomic so that hostState() can read it from any thread without taking mutex_.
  std::atomic<int64_t> hostState_;
  const Queue queue_;
  mutable std::mutex mutex_;
  uint64_t nextToken_ = 1;
  // Held by shared_ptr so that a notification already holding an observer can still run it after
  // its token has been erased from the map.
  std::map<uint64_t, std::shared_ptr<HostStateObserver>> observers_;
};

// Takes over the stream descriptor by move, so the pipe is its single owner and destroying the
// pipe releases whatever stream_ still holds.
class RadioDevicePipe final : public BluetoothPipe {
 public:
  RadioDevicePipe(std::string name, uint64_t pipeId, std::shared_ptr<RadioDevicePipePeer> peer, hvx::UniqueFd stream)
      : name_(std::move(name)), pipeId_(pipeId), peer_(std::move(peer)), stream_(std::move(stream)) {}

  const std::string& name() const override { return name_; }
  std::shared_ptr<BluetoothPipePeer> peer() const override { return peer_; }
  int outputStreamDescriptor() const override;
  void closeStreams() override;

  uint64_t pipeId() const { return pipeId_; }
  // The same object as peer(), but under its concrete type, which gives access to setHostState().
  const std::shared_ptr<RadioDevicePipePeer>& devicePeer() const { return peer_; }

 private:
  const std::string name_;
  const uint64_t pipeId_;
  const std::shared_ptr<RadioDevicePipePeer> peer_;
  // `mutable` so that the const outputStreamDescriptor() can take the lock too; stream_ is the one
  // member here that can change after construction.
  mutable std::mutex mutex_;
  hvx::UniqueFd stream_;
};

class RadioDevicePipes final : public BluetoothPipeService, public std::enable_shared_from_this<RadioDevicePipes> {
 public:
  RadioDevicePipes(std::shared_ptr<RadioDeviceClient> device, RadioDelivery<BluetoothPipeServiceDelegate> delivery)
      : device_(std::move(device)), delivery_(std::move(delivery)) {}

  template <class Call>
  void deliver(Call call) {
    delivery_.post([self = weak_from_this(), call = std::move(call)](BluetoothPipeServiceDelegate& d) mutable {
      if (const auto pipes = self.lock()) call(d, *pipes);
    });
  }
  // The queue that deliver() posts to, exposed so that other callbacks of this service can run in
  // order with its delegate calls.
  const Queue& queue() const { return delivery_.queue(); }

  int64_t state() const override { return device_->classicState(); }
  void registerEndpointTypePriorityTransport(const std::string& endpoint, int64_t type, int64_t priority,
                                             BluetoothPipeTransport transport) override;
  void registerEndpointTypePriority(const std::string& endpoint, int64_t type, int64_t priority) override;
  void unregisterEndpoint(const std::string& endpoint) override;
  void setLinkRequirementsForPeerPacketsPerSecondInputBytesPerSecondOutputBytesPerSecond(
      const std::string& peer, uint32_t packetsPerSecond, uint32_t inputBytesPerSecond,
      uint32_t outputBytesPerSecond) override;
  void invalidate() override;

 private:
  void registerEndpoint(radio::PipeRegister request);

  std::shared_ptr<RadioDeviceClient> device_;
  RadioDelivery<BluetoothPipeServiceDelegate> delivery_;
};

}  // namespace platform
