/*
 * Forwards each proximity call to the device's queue as a radio message, or as a separate send for
 * datagrams. Calls that need a peer check for one on the caller's thread and are dropped with a
 * warning if it is absent. Everything else is decided when the work runs, where a client
 * invalidated in the meantime has its request discarded.
 */
#include <utility>

#include "platform/log/QLLog.h"
#include "platform/radio/client/RadioDeviceServices.h"
#include "platform/radio/client/RadioLog.h"

namespace platform {

namespace {

// No list and an empty list both come out as an empty result, so the message does not tell them
// apart; otherwise the order and any duplicates are kept.
std::vector<std::string> peerStrings(const std::optional<std::vector<RadioUUID>>& peers) {
  std::vector<std::string> strings;
  if (peers) {
    for (const RadioUUID& peer : *peers) strings.push_back(peer.string());
  }
  return strings;
}

}  // namespace

void RadioDeviceVelith::request(radio::RadioMessage message) {
  // The strong self keeps the client alive until the work has run. Invalidation is checked inside
  // the work, not before queuing it, so a request still waiting when invalidate() is called is
  // dropped.
  device_->perform([self = shared_from_this(), message = std::move(message)](RadioDeviceClient& device) mutable {
    if (!self->delivery_.invalidated()) device.velithRequest(*self, std::move(message));
  });
}

void RadioDeviceVelith::invalidate() {
  // Goes first so that requests still queued see the flag and do nothing; the work queued next
  // then ends what earlier requests had already started. In the other order, a late request could
  // start something after that cleanup.
  delivery_.invalidate();
  device_->perform([self = shared_from_this()](RadioDeviceClient& device) { device.velithInvalidated(*self); });
}

void RadioDeviceVelith::connectToPeer(const std::optional<RadioUUID>& peer) {
  if (!peer) {
    QLWarn(kRadioLog, "Radio: a connect request names no peer, dropped");
    return;
  }
  request(radio::LeConnect{peer->string()});
}

void RadioDeviceVelith::disconnectFromPeer(const std::optional<RadioUUID>& peer) {
  if (!peer) {
    QLWarn(kRadioLog, "Radio: a disconnect request names no peer, dropped");
    return;
  }
  request(radio::LeDisconnect{peer->string()});
}

void RadioDeviceVelith::sendDataToPeer(const hvx::Data& data, const std::optional<RadioUUID>& peer) {
  if (!peer) {
    QLWarn(kRadioLog, "Radio: a datagram names no peer, dropped");
    return;
  }
  // Bypasses request() because velithSend() needs the owning pointer, the peer and the bytes
  // separately to track the send. The data is copied into the work, so the caller may reuse its
  // buffer at once.
  device_->perform([self = shared_from_this(), peer = *peer, data](RadioDeviceClient& device) mutable {
    if (!self->delivery_.invalidated()) device.velithSend(self, peer, std::move(data));
  });
}

void RadioDeviceVelith::startAdvertisingOfTypeWithData(int64_t type, const hvx::Data& data) {
  request(radio::LeAdvertiseStart{type, data});
}

void RadioDeviceVelith::stopAdvertisingOfType(int64_t type) { request(radio::LeAdvertiseStop{type}); }

void RadioDeviceVelith::scan(radio::LeScanStart start, const std::optional<std::vector<RadioUUID>>& peers) {
  start.peers = peerStrings(peers);
  request(std::move(start));
}

void RadioDeviceVelith::startScanningForTypeWithDataPeers(int64_t type, const hvx::Data& data,
                                                          const std::optional<std::vector<RadioUUID>>& peers) {
  // Fields not set here, such as the mask and the two flags, keep the defaults of LeScanStart.
  radio::LeScanStart start;
  start.type = type;
  start.data = data;
  scan(std::move(start), peers);
}

void RadioDeviceVelith::startScanningForTypeWithDataMaskPeers(int64_t type, const hvx::Data& data, const hvx::Data& mask,
                                                              const std::optional<std::vector<RadioUUID>>& peers) {
  radio::LeScanStart start;
  start.type = type;
  start.data = data;
  start.mask = mask;
  scan(std::move(start), peers);
}

void RadioDeviceVelith::startScanningForTypeWithDataMaskPeersBoostedScanDuplicates(
    int64_t type, const hvx::Data& data, const std::optional<hvx::Data>& mask,
    const std::optional<std::vector<RadioUUID>>& peers, bool boostedScan, bool duplicates) {
  radio::LeScanStart start;
  start.type = type;
  start.data = data;
  start.mask = mask;
  start.boostedScan = boostedScan;
  start.duplicates = duplicates;
  scan(std::move(start), peers);
}

void RadioDeviceVelith::stopScanningForType(int64_t type) { request(radio::LeScanStop{type}); }

}  // namespace platform
