#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "HVXAgent/globallink/udpglobal/HVXUDPGlobalLink.h"
#include "HVXAgent/globallink/udpglobal/HVXUDPGlobalLinkSubLink.h"
#include "platform/value/Data.h"

// The peer-to-peer UDP global link's sub-link over the link manager's UDP link.
HVXUDPGlobalLinkSubLinkMaker UDPGlobalLinkSubLinkMakerOverUDPLink();

// A device's peer-to-peer UDP global link over a UDP link (what the global link factory makes).
std::shared_ptr<hvx::globallink::HVXUDPGlobalLink> makeUDPGlobalLinkOverUDPLink(
    const std::optional<std::string>& deviceUniqueID, const std::string& cbuuid,
    std::span<const uint8_t> sharedKeyMaterial = {});

// The key material a UDP global link of `cbuuid` is keyed with, as for the session global links:
// the pairing's (`pairingKeyMaterial`, none while either device's key is missing) for the default
// paired device's identifier, a constant anyone knows; none for a session's identifier, a UUID
// only the session's two ends hold, which keys the link itself. Both ends of a link choose alike.
std::optional<hvx::Data> udpGlobalLinkKeyMaterialFor(const std::string& cbuuid,
                                                     const std::function<std::optional<hvx::Data>()>& pairingKeyMaterial);
