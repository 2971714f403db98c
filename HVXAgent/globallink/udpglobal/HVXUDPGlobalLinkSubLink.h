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

// What the peer-to-peer UDP global link uses of its one UDP sub-link (the link manager's UDP
// link; the program's entry passes a maker in). Each call means what the UDP link's call of
// that name means. Transport thread.
class HVXUDPGlobalLinkSubLink {
 public:
  virtual ~HVXUDPGlobalLinkSubLink() = default;
  virtual std::optional<HVXInterfaceAddressList> newSocketWithIPVersionWantsQuidlWantsWiFiWantsCellular(
      uint32_t ipVersion, bool wantsQuidl, bool wantsWiFi, bool wantsCellular) = 0;
  virtual std::optional<HVXInterfaceAddressList> copyCurrentNetworkInterfaces() const = 0;
  virtual bool setDestinationAddressIsFixedDestinationFromAddress(const std::optional<HVXSockAddrWrapper>& destination,
                                                                  bool isFixedDestination,
                                                                  const std::optional<HVXSockAddrWrapper>& fromAddress) = 0;
  // Takes the buffer (released after sending or failing unless caller-owned). A buffer with a
  // remote address goes there, from its local interface and address when both are set; one
  // without goes to the connected destination.
  virtual HVXLinkSendResult sendPacketBufferToDeviceUniqueIDCbuuid(HVXLinkPacketBuffer* packet,
                                                                   const std::optional<std::string>& deviceUniqueID,
                                                                   const std::optional<std::string>& cbuuid) = 0;
  virtual void setDelegate(std::weak_ptr<HVXLinkDelegate> delegate) = 0;
  virtual void invalidate() = 0;
};

// Makes the sub-link of a device (device unique ID, CBUUID).
using HVXUDPGlobalLinkSubLinkMaker = std::function<std::shared_ptr<HVXUDPGlobalLinkSubLink>(
    const std::optional<std::string>& deviceUniqueID, const std::string& cbuuid)>;
