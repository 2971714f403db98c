/*
 * Lets the relay links send and receive over the link manager's UDP link. The maker builds a UDP
 * link and wraps it in a sub-link that forwards socket, packet and delegate calls unchanged; the
 * two functions at the end give that maker to a new relay link. The link's lifetime follows the
 * wrapper: destroying the wrapper invalidates the link.
 */
#include "HVXAgent/entry/RelayLinksSubLinkAdapter.h"

#include "HVXAgent/links/udp/HVXUDPLink.h"

namespace {

class RelayUDPSubLinkOverUDPLink final : public HVXRelayUDPSubLink {
 public:
  // The link must not be null, since the methods and the destructor use it unchecked; the maker
  // below sees to that.
  explicit RelayUDPSubLinkOverUDPLink(std::shared_ptr<HVXUDPLink> link) : link_(std::move(link)) {}
  // Invalidates the link explicitly because other holders of the shared pointer could keep it
  // alive after the wrapper is gone. After an explicit invalidate this is a second call on the
  // same link, so the link has to accept being invalidated twice.
  ~RelayUDPSubLinkOverUDPLink() override { link_->invalidate(); }
  std::optional<HVXInterfaceAddressList> newSocketWithIPVersionWantsQuidlWantsWiFiWantsCellular(
      uint32_t ipVersion, bool wantsQuidl, bool wantsWiFi, bool wantsCellular) override {
    return link_->newSocketWithIPVersionWantsQuidlWantsWiFiWantsCellular(ipVersion, wantsQuidl, wantsWiFi,
                                                                         wantsCellular);
  }
  HVXLinkSendResult sendPacketBufferToDeviceUniqueIDCbuuid(HVXLinkPacketBuffer* packet,
                                                           const std::optional<std::string>& deviceUniqueID,
                                                           const std::optional<std::string>& cbuuid) override {
    return link_->sendPacketBufferToDeviceUniqueIDCbuuid(packet, deviceUniqueID, cbuuid);
  }
  HVXLinkSendResult sendPacketBufferDestinationToDeviceID(HVXLinkPacketBuffer* packet,
                                                          const std::optional<HVXSockAddrWrapper>& destination,
                                                          const std::optional<std::string>& cbuuid) override {
    return link_->sendPacketBufferDestinationToDeviceID(packet, destination, cbuuid);
  }
  // The delegate goes directly to the UDP link, so link events reach it without passing through
  // this wrapper.
  void setDelegate(std::weak_ptr<HVXLinkDelegate> delegate) override { link_->setDelegate(std::move(delegate)); }
  void invalidate() override { link_->invalidate(); }

 private:
  std::shared_ptr<HVXUDPLink> link_;
};

}  // namespace

// The returned closure captures nothing and can be kept and called repeatedly; a call that
// succeeds gives a new link in its own wrapper.
HVXRelayUDPSubLinkMaker RelayUDPSubLinkMakerOverUDPLink() {
  return [](const std::optional<std::string>& deviceUniqueID,
            const std::optional<std::string>& cbuuid) -> std::shared_ptr<HVXRelayUDPSubLink> {
    std::shared_ptr<HVXUDPLink> link = HVXUDPLink::initWithDeviceUniqueIDCbuuid(deviceUniqueID, cbuuid);
    // Reports a link that could not be made as a null sub-link, which the caller of the maker must
    // check for.
    if (!link) return nullptr;
    return std::make_shared<RelayUDPSubLinkOverUDPLink>(std::move(link));
  };
}

std::shared_ptr<hvx::relay::HVXTrexaLink> makeTrexaLinkOverUDPLink(const std::optional<std::string>& deviceUniqueID,
                                                                  const std::optional<std::string>& cbuuid) {
  return hvx::relay::HVXTrexaLink::initWithDeviceUniqueIDCbuuid(RelayUDPSubLinkMakerOverUDPLink(), deviceUniqueID,
                                                                cbuuid);
}

std::shared_ptr<hvx::relay::HVXUDPRelayLink> makeUDPRelayLinkOverUDPLink(
    const std::optional<std::string>& deviceUniqueID, const std::optional<std::string>& cbuuid) {
  return hvx::relay::HVXUDPRelayLink::initWithDeviceUniqueIDCbuuid(RelayUDPSubLinkMakerOverUDPLink(), deviceUniqueID,
                                                                   cbuuid);
}
