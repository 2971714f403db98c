#include "HVXAgent/entry/UDPGlobalLinkSubLinkAdapter.h"

#include "HVXAgent/links/udp/HVXUDPLink.h"
#include "platform/foundation/HVXDeviceProperties.h"

namespace {

// Every method, the destructor included, uses link_ without a null test, so the object must be
// built from a non-null link. The maker below checks this before constructing one.
class UDPGlobalLinkSubLinkOverUDPLink final : public HVXUDPGlobalLinkSubLink {
 public:
  explicit UDPGlobalLinkSubLinkOverUDPLink(std::shared_ptr<HVXUDPLink> link) : link_(std::move(link)) {}
  // Covers an owner that drops the sub-link without calling invalidate; releasing link_ alone
  // would not do, as others may share it. After an explicit invalidate the UDP link gets the call
  // twice, so it has to accept a repeat.
  ~UDPGlobalLinkSubLinkOverUDPLink() override { link_->invalidate(); }

  std::optional<HVXInterfaceAddressList> newSocketWithIPVersionWantsQuidlWantsWiFiWantsCellular(
      uint32_t ipVersion, bool wantsQuidl, bool wantsWiFi, bool wantsCellular) override {
    return link_->newSocketWithIPVersionWantsQuidlWantsWiFiWantsCellular(ipVersion, wantsQuidl, wantsWiFi,
                                                                         wantsCellular);
  }
  std::optional<HVXInterfaceAddressList> copyCurrentNetworkInterfaces() const override {
    return link_->copyCurrentNetworkInterfaces();
  }
  bool setDestinationAddressIsFixedDestinationFromAddress(const std::optional<HVXSockAddrWrapper>& destination,
                                                          bool isFixedDestination,
                                                          const std::optional<HVXSockAddrWrapper>& fromAddress) override {
    return link_->setDestinationAddressIsFixedDestinationFromAddress(destination, isFixedDestination, fromAddress);
  }
  HVXLinkSendResult sendPacketBufferToDeviceUniqueIDCbuuid(HVXLinkPacketBuffer* packet,
                                                           const std::optional<std::string>& deviceUniqueID,
                                                           const std::optional<std::string>& cbuuid) override {
    return link_->sendPacketBufferToDeviceUniqueIDCbuuid(packet, deviceUniqueID, cbuuid);
  }
  // The delegate goes to the UDP link itself, so callbacks to it do not pass through this wrapper.
  void setDelegate(std::weak_ptr<HVXLinkDelegate> delegate) override { link_->setDelegate(std::move(delegate)); }
  void invalidate() override { link_->invalidate(); }

 private:
  std::shared_ptr<HVXUDPLink> link_;
};

}  // namespace

// The returned function captures nothing, so it can be copied and called long after this one
// returns. It gives null when no UDP link can be made, which its caller must check.
HVXUDPGlobalLinkSubLinkMaker UDPGlobalLinkSubLinkMakerOverUDPLink() {
  return [](const std::optional<std::string>& deviceUniqueID,
            const std::string& cbuuid) -> std::shared_ptr<HVXUDPGlobalLinkSubLink> {
    std::shared_ptr<HVXUDPLink> link = HVXUDPLink::initWithDeviceUniqueIDCbuuid(deviceUniqueID, cbuuid);
    if (!link) return nullptr;
    return std::make_shared<UDPGlobalLinkSubLinkOverUDPLink>(std::move(link));
  };
}

// The key material is a span, which does not own its bytes: they must stay valid at least until
// create returns.
std::shared_ptr<hvx::globallink::HVXUDPGlobalLink> makeUDPGlobalLinkOverUDPLink(
    const std::optional<std::string>& deviceUniqueID, const std::string& cbuuid,
    std::span<const uint8_t> sharedKeyMaterial) {
  return hvx::globallink::HVXUDPGlobalLink::create(deviceUniqueID, cbuuid, UDPGlobalLinkSubLinkMakerOverUDPLink(),
                                                   sharedKeyMaterial);
}

std::optional<hvx::Data> udpGlobalLinkKeyMaterialFor(const std::string& cbuuid,
                                                     const std::function<std::optional<hvx::Data>()>& pairingKeyMaterial) {
  if (cbuuid != kHVXDefaultPairedDeviceID || !pairingKeyMaterial) return std::nullopt;
  std::optional<hvx::Data> material = pairingKeyMaterial();
  if (material && material->empty()) material.reset();
  return material;
}
