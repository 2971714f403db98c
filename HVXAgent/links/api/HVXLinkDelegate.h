#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/HVXLinkPacketBuffer.h"
#include "platform/value/Data.h"
#include "platform/value/ValueDictionary.h"

class HVXLink;

// The owner of links: the link manager for its links, the tunnel controller (or a session's
// owner) for the link manager. When the link manager passes a connect, disconnect or packet event
// upwards it names itself as the link, with no device unique ID for connect and disconnect.
// Called on the transport thread. The optional events do nothing unless a delegate wants them.
class HVXLinkDelegate {
 public:
  virtual ~HVXLinkDelegate() = default;

  using OptionalID = std::optional<std::string>;

  // The link (or, from the link manager, the device) became usable / is no longer usable.
  virtual void linkDidConnectForDeviceUniqueIDCbuuid(const std::shared_ptr<HVXLink>& link,
                                                     const OptionalID& deviceUniqueID, const OptionalID& cbuuid) = 0;
  virtual void linkDidDisconnectForDeviceUniqueIDCbuuid(const std::shared_ptr<HVXLink>& link,
                                                        const OptionalID& deviceUniqueID, const OptionalID& cbuuid) = 0;
  // A packet arrived. The buffer is lent for the call (a UDP link reuses it): copy what you keep.
  // True when it was accepted, false when it could not be decoded.
  virtual bool linkDidReceivePacketFromDeviceUniqueIDCbuuid(const std::shared_ptr<HVXLink>& link,
                                                            HVXLinkPacketBuffer* packet,
                                                            const OptionalID& deviceUniqueID,
                                                            const OptionalID& cbuuid) = 0;

  virtual void linkHostAwakeDidChangeDeviceUniqueIDCbuuid(const std::shared_ptr<HVXLink>& /*link*/, bool /*awake*/,
                                                          const OptionalID& /*deviceUniqueID*/,
                                                          const OptionalID& /*cbuuid*/) {}
  // The link can (true) or cannot (false) take more packets.
  virtual void linkHasSpaceAvailableDeviceUniqueIDCbuuid(const std::shared_ptr<HVXLink>& /*link*/, bool /*available*/,
                                                         const OptionalID& /*deviceUniqueID*/,
                                                         const OptionalID& /*cbuuid*/) {}
  virtual void linkDidConnectOverCloudCbuuid(const std::shared_ptr<HVXLink>& /*link*/,
                                             const OptionalID& /*deviceUniqueID*/, const OptionalID& /*cbuuid*/) {}
  virtual void linkDidFailToConnectOverCloudCbuuid(const std::shared_ptr<HVXLink>& /*link*/,
                                                   const OptionalID& /*deviceUniqueID*/,
                                                   const OptionalID& /*cbuuid*/) {}
  virtual void linkDidDisconnectOverCloudCbuuid(const std::shared_ptr<HVXLink>& /*link*/,
                                                const OptionalID& /*deviceUniqueID*/, const OptionalID& /*cbuuid*/) {}
  virtual void linkDidReceiveSKEData(const std::shared_ptr<HVXLink>& /*link*/, const hvx::Data& /*skeData*/) {}
  virtual void linkDidConnectUnderlyingLinkLocalAttributesRemoteAttributes(
      const std::shared_ptr<HVXLink>& /*link*/, int8_t /*linkID*/, const hvx::ValueDictionary& /*localAttributes*/,
      const hvx::ValueDictionary& /*remoteAttributes*/) {}
  virtual void linkDidDisconnectUnderlyingLinkID(const std::shared_ptr<HVXLink>& /*link*/, int8_t /*linkID*/) {}
  virtual void linkDidDefaultUnderlyingLinkChangeSucceededCurrentDefaultLinkID(const std::shared_ptr<HVXLink>& /*link*/,
                                                                               bool /*succeeded*/,
                                                                               int8_t /*currentDefaultLinkID*/) {}
  virtual void linkDidRATChange(const std::shared_ptr<HVXLink>& /*link*/, uint8_t /*radioAccessTechnology*/) {}
  virtual void linkDidCellularMTUChange(const std::shared_ptr<HVXLink>& /*link*/, uint16_t /*mtu*/) {}
  virtual void linkDidReceiveReportEvent(const std::shared_ptr<HVXLink>& /*link*/,
                                         const hvx::ValueDictionary& /*event*/) {}
};
