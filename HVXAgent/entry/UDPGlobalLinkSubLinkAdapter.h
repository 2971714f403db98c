#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "HVXAgent/globallink/udpglobal/HVXUDPGlobalLink.h"
#include "HVXAgent/globallink/udpglobal/HVXUDPGlobalLinkSubLink.h"

// The peer-to-peer UDP global link's sub-link over the link manager's UDP link.
HVXUDPGlobalLinkSubLinkMaker UDPGlobalLinkSubLinkMakerOverUDPLink();

// A device's peer-to-peer UDP global link over a UDP link (what the global link factory makes).
std::shared_ptr<hvx::globallink::HVXUDPGlobalLink> makeUDPGlobalLinkOverUDPLink(
    const std::optional<std::string>& deviceUniqueID, const std::string& cbuuid,
    std::span<const uint8_t> sharedKeyMaterial = {});
