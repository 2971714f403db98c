#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "HVXAgent/links/api/HVXLinkSendResult.h"
#include "HVXAgent/links/api/HVXLinkState.h"
#include "platform/foundation/HVXLinkPacketBuffer.h"
#include "platform/value/ValueDictionary.h"

class HVXLinkDelegate;

// One way of reaching another device (Bluetooth classic and LE, UDP over Wi-Fi, TCP, a session's
// global link, the peer-to-peer UDP global link, the relay links). Links are created and owned by
// the link manager (the relay links by a session's owner), which is their delegate, and are
// called on the transport thread. Shared by std::shared_ptr; delegates are held weakly and a link
// whose delegate is gone drops its events.
class HVXLink {
 public:
  virtual ~HVXLink() = default;

  // Sends one packet and takes the buffer: the link releases it after sending or failing, unless
  // its `callerOwned` flag is set (then the producer keeps it on every path). A link bound to one
  // peer answers HVXLinkSendResultWrongDevice when a given peer key is not its own.
  virtual HVXLinkSendResult sendPacketBufferToDeviceUniqueIDCbuuid(HVXLinkPacketBuffer* packet,
                                                                    const std::optional<std::string>& deviceUniqueID,
                                                                    const std::optional<std::string>& cbuuid) = 0;

  // The link's lines of the periodic link report for `now` (monotonic seconds): counters since
  // the previous call and cumulative, "*" in the first column for its device's current link.
  // None on the first call, which only records the counters.
  virtual std::optional<std::string> generateLinkReportIsCurrentLink(double now, bool isCurrentLink) = 0;
  // A new dictionary of the link's counters, the caller's own.
  virtual hvx::ValueDictionary copyLinkStatsDict() = 0;

  // The peer key (a Bluetooth peer UUID string, kHVXDefaultPairedDeviceID, or a session's
  // identifier) and the peer's device unique ID when known.
  virtual std::optional<std::string> cbuuid() const = 0;
  virtual void setCbuuid(std::optional<std::string> cbuuid) = 0;
  virtual std::optional<std::string> deviceUniqueID() const = 0;
  virtual void setDeviceUniqueID(std::optional<std::string> deviceUniqueID) = 0;

  // Short name of the link kind (the key of its statistics).
  virtual std::string linkTypeString() const = 0;
  // The key of HVXLinkKeys.h the link manager files this kind under, kHVXLinkNoneKey for a kind
  // it files under none of them.
  virtual std::string_view linkKey() const = 0;
  // The HVXLinkType that clients are told the device is reached over while this is its current
  // link: a global link's default underlying link, HVXLinkTypeInfraWifi for the local UDP link,
  // 0 (none) for the other kinds.
  virtual uint64_t clientLinkType() const = 0;
  virtual HVXLinkState state() const = 0;
  // Bytes the link adds per packet; kHVXLinkHeaderOverheadUnusable (255) while it has no usable
  // address, and then it is never selected.
  virtual uint64_t headerOverhead() const = 0;

  virtual std::weak_ptr<HVXLinkDelegate> delegate() const = 0;
  virtual void setDelegate(std::weak_ptr<HVXLinkDelegate> delegate) = 0;
  // When set, the link manager sends this link's connect, disconnect and packet events there
  // instead of to its own delegate.
  virtual std::weak_ptr<HVXLinkDelegate> alternateDelegate() const = 0;
  virtual void setAlternateDelegate(std::weak_ptr<HVXLinkDelegate> delegate) = 0;

  // Called just before the link manager drops the link from its tables; the link expects nothing
  // more of its delegate afterwards. Links with nothing to shut down keep the default.
  virtual void invalidate() {}

  // The link manager passes the system's network changes to the link filed under a device's
  // global key; a link that follows no addresses or radio keeps the empty default.
  virtual void handleNetworkAddressChangesHasIPv6AddressChange(bool, bool) {}
  virtual void handleCellularRATChange() {}

  // Pushes what the link holds for one direction (0 transmit, 1 receive) on its way; a link
  // that keeps no buffer keeps the empty default.
  virtual void flushBuffer(int /*direction*/) {}
};
