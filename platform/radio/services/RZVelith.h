#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/error/HVXError.h"
#include "platform/radio/services/RadioUUID.h"
#include "platform/runtime/Queue.h"
#include "platform/value/Data.h"

class RZVelith;

// The proximity framework's states, as RZVelith::state() reports them.
inline constexpr int64_t RZVelithStateUnknown = 0;
inline constexpr int64_t RZVelithStateResetting = 1;
inline constexpr int64_t RZVelithStatePoweredOff = 2;
inline constexpr int64_t RZVelithStatePoweredOn = 3;

// The error domain of the framework's callbacks and its codes (docs/formats.md, "Radio client").
inline constexpr const char* RZVelithErrorDomain = "RZVelithErrorDomain";
inline constexpr int64_t RZVelithErrorNotPoweredOn = 1;   // the radio is off (or unsupported)
inline constexpr int64_t RZVelithErrorNoPeer = 2;         // no such peer in range, or none named
inline constexpr int64_t RZVelithErrorNotConnected = 3;   // data for a peer not connected
inline constexpr int64_t RZVelithErrorConnectionLost = 4; // the peer went away or powered off
inline constexpr int64_t RZVelithErrorRadioGone = 5;      // the radio went away underneath
inline constexpr int64_t RZVelithErrorRefused = 6;        // the radio refused the request

// The framework's callbacks. Each runs on the queue the client was created with, and never after
// that client's invalidate(). The ones a delegate leaves alone do nothing.
class RZVelithDelegate {
 public:
  virtual ~RZVelithDelegate() = default;

  // The state changed; read it from velith.state().
  virtual void velithDidUpdateState(RZVelith& velith) { (void)velith; }
  // A connect request's result: no error means connected.
  virtual void velithDidConnectToPeerError(RZVelith& velith, const platform::RadioUUID& peer,
                                           const std::optional<HVXError>& error) {
    (void)velith, (void)peer, (void)error;
  }
  // The connection to the peer ended (asked for, or lost: then with an error).
  virtual void velithDidDisconnectFromPeerError(RZVelith& velith, const platform::RadioUUID& peer,
                                                const std::optional<HVXError>& error) {
    (void)velith, (void)peer, (void)error;
  }
  // One sendDataToPeer finished (with an error when the datagram was not sent).
  virtual void velithDidSendDataToPeerError(RZVelith& velith, const hvx::Data& data, const platform::RadioUUID& peer,
                                            const std::optional<HVXError>& error) {
    (void)velith, (void)data, (void)peer, (void)error;
  }
  // One datagram from a connected peer.
  virtual void velithDidReceiveDataFromPeer(RZVelith& velith, const hvx::Data& data, const platform::RadioUUID& peer) {
    (void)velith, (void)data, (void)peer;
  }

  virtual void velithDidStartAdvertisingOfTypeAdvertisingType(RZVelith& velith, int64_t type) { (void)velith, (void)type; }
  virtual void velithDidStopAdvertisingOfTypeAdvertisingType(RZVelith& velith, int64_t type) { (void)velith, (void)type; }
  virtual void velithDidFailToStartAdvertisingOfTypeWithError(RZVelith& velith, int64_t type, const HVXError& error) {
    (void)velith, (void)type, (void)error;
  }
  virtual void velithDidStartScanningForTypeScanningType(RZVelith& velith, int64_t type) { (void)velith, (void)type; }
  virtual void velithDidStopScanningForTypeScanningType(RZVelith& velith, int64_t type) { (void)velith, (void)type; }
  virtual void velithDidFailToStartScanningForTypeWithError(RZVelith& velith, int64_t type, const HVXError& error) {
    (void)velith, (void)type, (void)error;
  }
  // An advertiser of a type being scanned for was seen, with its advertised data.
  virtual void velithDidDiscoverTypeWithDataFromPeer(RZVelith& velith, int64_t type, const hvx::Data& data,
                                                     const platform::RadioUUID& peer) {
    (void)velith, (void)type, (void)data, (void)peer;
  }

  // Declared by the framework; this radio never calls them.
  virtual void velithDidChangeBluetoothBandwidthState(RZVelith& velith) { (void)velith; }
  virtual void velithDidDiscoverPeerWithDataFromPeer(RZVelith& velith, const hvx::Data& data,
                                                     const platform::RadioUUID& peer) {
    (void)velith, (void)data, (void)peer;
  }
  virtual void velithDidLosePeer(RZVelith& velith, const platform::RadioUUID& peer) { (void)velith, (void)peer; }
};

// The proximity framework's client: LE advertising, scanning, peer connections and a datagram
// path to a connected peer. Made by initWithDelegateQueue through the installed radio
// (platform::RadioServices): hvx-radiod's client in the daemon, platform::FakeRadio in tests.
// Every operation may be called from any thread; callbacks come on the creation queue.
class RZVelith {
 public:
  virtual ~RZVelith() = default;

  // A client of this device's radio whose callbacks go to `delegate` (held weakly) on `queue`.
  // Its first state arrives as velithDidUpdateState. Never null: without a radio the client
  // reports PoweredOff. Any thread.
  static std::shared_ptr<RZVelith> initWithDelegateQueue(std::weak_ptr<RZVelithDelegate> delegate,
                                                         platform::Queue queue);

  // Ends the client: no callback runs after it returns (on the creation queue) or after the
  // tasks already running finish (elsewhere); its connections, advertising and scanning end.
  virtual void invalidate() = 0;

  // The last state the radio reported (RZVelithState...). Any thread.
  virtual int64_t state() const = 0;

  // Each request is answered by its callback; a request without a peer is dropped (logged).
  virtual void connectToPeer(const std::optional<platform::RadioUUID>& peer) = 0;
  virtual void disconnectFromPeer(const std::optional<platform::RadioUUID>& peer) = 0;
  // One datagram; velithDidSendDataToPeerError follows.
  virtual void sendDataToPeer(const hvx::Data& data, const std::optional<platform::RadioUUID>& peer) = 0;

  virtual void startAdvertisingOfTypeWithData(int64_t type, const hvx::Data& data) = 0;
  virtual void stopAdvertisingOfType(int64_t type) = 0;
  virtual void startScanningForTypeWithDataPeers(int64_t type, const hvx::Data& data,
                                                 const std::optional<std::vector<platform::RadioUUID>>& peers) = 0;
  virtual void startScanningForTypeWithDataMaskPeers(int64_t type, const hvx::Data& data, const hvx::Data& mask,
                                                     const std::optional<std::vector<platform::RadioUUID>>& peers) = 0;
  virtual void startScanningForTypeWithDataMaskPeersBoostedScanDuplicates(
      int64_t type, const hvx::Data& data, const std::optional<hvx::Data>& mask,
      const std::optional<std::vector<platform::RadioUUID>>& peers, bool boostedScan, bool duplicates) = 0;
  virtual void stopScanningForType(int64_t type) = 0;
};
