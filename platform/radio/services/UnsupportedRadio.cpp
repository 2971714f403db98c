/*
 * Stands in for the radio services where there is no usable radio: the Velith always reports
 * powered off, the two Bluetooth services always report unsupported, and none of them does radio
 * work. A factory at the bottom wraps the delegate and queue in a RadioDelivery, builds the
 * object, has it announce its state and returns it as the plain interface. On the Velith,
 * connects, sends, advertising starts and scan starts are answered through that delivery with a
 * not-powered-on error, while stops and disconnects do nothing. Posted calls hold the object
 * weakly, so a pending callback neither keeps it alive nor runs after it is gone.
 */
#include <atomic>
#include <utility>

#include "platform/radio/services/RadioDelivery.h"
#include "platform/radio/services/RadioServices.h"

namespace platform {

namespace {

// Called inside the posted callbacks, so the error is built when the delegate is told, not when
// the request is made.
HVXError notPoweredOn() { return HVXError(RZVelithErrorDomain, RZVelithErrorNotPoweredOn); }

// Must be owned by a shared_ptr: without one weak_from_this() is empty, the lock in post() fails
// and every callback is silently dropped.
class UnsupportedVelith final : public RZVelith, public std::enable_shared_from_this<UnsupportedVelith> {
 public:
  explicit UnsupportedVelith(RadioDelivery<RZVelithDelegate> delivery) : delivery_(std::move(delivery)) {}

  // Kept apart from the constructor because weak_from_this() is still empty there, which would
  // lose this first state callback.
  void announce() {
    post([](RZVelithDelegate& d, RZVelith& v) { d.velithDidUpdateState(v); });
  }

  // Only the delivery is shut off; state() gives the same answer afterwards.
  void invalidate() override { delivery_.invalidate(); }
  int64_t state() const override { return RZVelithStatePoweredOff; }
  void connectToPeer(const std::optional<RadioUUID>& peer) override {
    // Without a peer there is no identifier to report the failure against, so the request ends
    // with no callback.
    if (!peer) return;
    // The identifier is copied out of the optional because the caller's reference may be gone by
    // the time the call runs.
    post([p = *peer](RZVelithDelegate& d, RZVelith& v) { d.velithDidConnectToPeerError(v, p, notPoweredOn()); });
  }
  // No connect ever succeeds here, so there is no link to end and no callback to give.
  void disconnectFromPeer(const std::optional<RadioUUID>&) override {}
  void sendDataToPeer(const hvx::Data& data, const std::optional<RadioUUID>& peer) override {
    if (!peer) return;
    // Data and peer are captured by value to outlive this call, and both go back to the delegate
    // so it can tell which send failed.
    post([data, p = *peer](RZVelithDelegate& d, RZVelith& v) { d.velithDidSendDataToPeerError(v, data, p, notPoweredOn()); });
  }
  // Only the type is kept, since the failure callback names the advertisement by type and not by
  // its data.
  void startAdvertisingOfTypeWithData(int64_t type, const hvx::Data&) override {
    post([type](RZVelithDelegate& d, RZVelith& v) { d.velithDidFailToStartAdvertisingOfTypeWithError(v, type, notPoweredOn()); });
  }
  void stopAdvertisingOfType(int64_t) override {}
  void startScanningForTypeWithDataPeers(int64_t type, const hvx::Data&,
                                         const std::optional<std::vector<RadioUUID>>&) override {
    failScan(type);
  }
  void startScanningForTypeWithDataMaskPeers(int64_t type, const hvx::Data&, const hvx::Data&,
                                             const std::optional<std::vector<RadioUUID>>&) override {
    failScan(type);
  }
  // All three scan forms end in failScan(), so the mask, peers and flags make no difference to the
  // answer.
  void startScanningForTypeWithDataMaskPeersBoostedScanDuplicates(int64_t type, const hvx::Data&,
                                                                  const std::optional<hvx::Data>&,
                                                                  const std::optional<std::vector<RadioUUID>>&, bool,
                                                                  bool) override {
    failScan(type);
  }
  void stopScanningForType(int64_t) override {}

 private:
  void failScan(int64_t type) {
    post([type](RZVelithDelegate& d, RZVelith& v) { d.velithDidFailToStartScanningForTypeWithError(v, type, notPoweredOn()); });
  }
  // Adapts a call taking delegate and Velith to the delivery, which supplies only the delegate;
  // the Velith is added from the weak reference when the call runs.
  template <class Call>
  void post(Call call) {
    delivery_.post([self = weak_from_this(), call = std::move(call)](RZVelithDelegate& d) mutable {
      // The locked pointer lives until the call returns, so the delegate may drop its own
      // reference to the Velith inside the callback.
      if (const auto velith = self.lock()) call(d, *velith);
    });
  }

  RadioDelivery<RZVelithDelegate> delivery_;
};

class UnsupportedCentral final : public BluetoothCentralService,
                                 public std::enable_shared_from_this<UnsupportedCentral> {
 public:
  explicit UnsupportedCentral(RadioDelivery<BluetoothCentralServiceDelegate> delivery) : delivery_(std::move(delivery)) {}
  void announce() {
    // As with the Velith, this relies on a shared_ptr already owning the object, and the call is
    // dropped if the object has gone by then.
    delivery_.post([self = weak_from_this()](BluetoothCentralServiceDelegate& d) {
      if (const auto central = self.lock()) d.centralManagerDidUpdateState(*central);
    });
  }
  int64_t state() const override { return kBluetoothStateUnsupported; }
  std::vector<std::shared_ptr<BluetoothPeripheral>> retrievePeripheralsWithIdentifiers(
      const std::vector<RadioUUID>&) override {
    // Empty whatever identifiers are asked for, so callers never get a peripheral from this
    // service.
    return {};
  }
  // Unlike the Velith's connect, this reports no failure: a caller waiting for a result gets none
  // and has to go by state().
  void connectPeripheral(const std::shared_ptr<BluetoothPeripheral>&) override {}
  void cancelPeripheralConnection(const std::shared_ptr<BluetoothPeripheral>&) override {}
  void invalidate() override { delivery_.invalidate(); }

 private:
  RadioDelivery<BluetoothCentralServiceDelegate> delivery_;
};

class UnsupportedPipes final : public BluetoothPipeService, public std::enable_shared_from_this<UnsupportedPipes> {
 public:
  explicit UnsupportedPipes(RadioDelivery<BluetoothPipeServiceDelegate> delivery) : delivery_(std::move(delivery)) {}
  void announce() {
    delivery_.post([self = weak_from_this()](BluetoothPipeServiceDelegate& d) {
      if (const auto pipes = self.lock()) d.pipeManagerDidUpdateState(*pipes);
    });
  }
  int64_t state() const override { return kBluetoothStateUnsupported; }
  // Registrations are neither stored nor answered, which is why unregisterEndpoint() has nothing
  // to undo.
  void registerEndpointTypePriorityTransport(const std::string&, int64_t, int64_t, BluetoothPipeTransport) override {}
  void registerEndpointTypePriority(const std::string&, int64_t, int64_t) override {}
  void unregisterEndpoint(const std::string&) override {}
  void setLinkRequirementsForPeerPacketsPerSecondInputBytesPerSecondOutputBytesPerSecond(const std::string&, uint32_t,
                                                                                        uint32_t, uint32_t) override {}
  void invalidate() override { delivery_.invalidate(); }

 private:
  RadioDelivery<BluetoothPipeServiceDelegate> delivery_;
};

}  // namespace

// The returned pointer is the only strong reference made here. If the caller drops it before the
// posted state call runs, that call does nothing.
std::shared_ptr<RZVelith> makeUnsupportedVelith(std::weak_ptr<RZVelithDelegate> delegate, Queue queue) {
  auto velith = std::make_shared<UnsupportedVelith>(RadioDelivery<RZVelithDelegate>(std::move(delegate), std::move(queue)));
  velith->announce();
  return velith;
}

std::shared_ptr<BluetoothCentralService> makeUnsupportedCentralService(
    std::weak_ptr<BluetoothCentralServiceDelegate> delegate, Queue queue) {
  auto central = std::make_shared<UnsupportedCentral>(
      RadioDelivery<BluetoothCentralServiceDelegate>(std::move(delegate), std::move(queue)));
  // Posted once make_shared has finished, when the weak reference can be locked.
  central->announce();
  return central;
}

std::shared_ptr<BluetoothPipeService> makeUnsupportedPipeService(std::weak_ptr<BluetoothPipeServiceDelegate> delegate,
                                                                 Queue queue) {
  auto pipes =
      std::make_shared<UnsupportedPipes>(RadioDelivery<BluetoothPipeServiceDelegate>(std::move(delegate), std::move(queue)));
  pipes->announce();
  return pipes;
}

}  // namespace platform
