#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "HVXAgent/links/api/HVXLinkDelegate.h"
#include "HVXAgent/links/api/HVXLinkSendResult.h"
#include "platform/foundation/HVXLinkPacketBuffer.h"
#include "platform/foundation/HVXSockAddrWrapper.h"
#include "platform/interfaces/LocalInterfaceEnumeration.h"

// What the relay links use of their one UDP socket (the link manager's UDP link; the
// program's entry passes a maker in). Each call means what the UDP link's call of that name
// means; every send takes the buffer (released after sending or failing unless caller-owned).
class HVXRelayUDPSubLink {
 public:
  virtual ~HVXRelayUDPSubLink() = default;
  virtual std::optional<HVXInterfaceAddressList> newSocketWithIPVersionWantsQuidlWantsWiFiWantsCellular(
      uint32_t ipVersion, bool wantsQuidl, bool wantsWiFi, bool wantsCellular) = 0;
  // A buffer with a remote address goes there, from its local interface and address when both
  // are set.
  virtual HVXLinkSendResult sendPacketBufferToDeviceUniqueIDCbuuid(HVXLinkPacketBuffer* packet,
                                                                   const std::optional<std::string>& deviceUniqueID,
                                                                   const std::optional<std::string>& cbuuid) = 0;
  virtual HVXLinkSendResult sendPacketBufferDestinationToDeviceID(HVXLinkPacketBuffer* packet,
                                                                  const std::optional<HVXSockAddrWrapper>& destination,
                                                                  const std::optional<std::string>& cbuuid) = 0;
  virtual void setDelegate(std::weak_ptr<HVXLinkDelegate> delegate) = 0;
  virtual void invalidate() = 0;
};

// Makes the socket of a relay link (device unique ID, CBUUID).
using HVXRelayUDPSubLinkMaker = std::function<std::shared_ptr<HVXRelayUDPSubLink>(
    const std::optional<std::string>& deviceUniqueID, const std::optional<std::string>& cbuuid)>;
