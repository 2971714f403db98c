#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "HVXAgent/links/api/HVXLink.h"
#include "HVXAgent/links/api/HVXLinkSendResult.h"
#include "platform/radio/services/RadioUUID.h"

// What an LE link sends through: the proximity link manager. Called on the transport thread.
class HVXRZPacketSendingProtocol {
 public:
  virtual ~HVXRZPacketSendingProtocol() = default;

  // Hands one datagram (valid only during the call) to the proximity radio for `peerID`.
  // HVXLinkSendResultSuccess when the radio took it (its completion later reopens the link's
  // flow); HVXLinkSendResultNotConnected when the radio is not powered on (nothing is queued).
  virtual uint64_t sendDataPeerID(const uint8_t* bytes, size_t length, const platform::RadioUUID& peerID) = 0;
};

// The Bluetooth LE link to one peer connected through the proximity radio (docs/formats.md,
// "Bluetooth LE link"). Made by the proximity link manager, adopted and started by the link
// manager. The HVXLink operations run on the transport thread.
class HVXBTLELink : public HVXLink {
 public:
  // The peer's identifier (the canonical upper-case UUID text), also its cbuuid at creation.
  virtual const std::string& linkID() const = 0;
  // Connected from here on (nothing once disconnected); tells the delegate. Transport thread.
  virtual void start() = 0;
  // The radio finished a send (YES) / the link must wait (NO). Any queue: the work moves to the
  // transport thread.
  virtual void setHasSpaceAvailable(bool available) = 0;
  // One datagram from the peer, copied. Any queue: the work moves to the transport thread.
  virtual void didReceiveData(const uint8_t* bytes, size_t length) = 0;
  // The link manager's corruption recovery for a device whose only radio link is this one: this
  // link type takes no action. Transport thread.
  virtual void triggerBTCorruptionRecovery() = 0;
};
