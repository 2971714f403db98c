/*
 * Offers the relay links a UDP socket through a maker function, and two shortcuts that build a
 * relay link with that maker already supplied, so their callers need not deal with the sub-link
 * type.
 */
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "HVXAgent/relay/support/HVXRelayUDPSubLink.h"
#include "HVXAgent/relay/trexa/HVXTrexaLink.h"
#include "HVXAgent/relay/udprelay/HVXUDPRelayLink.h"

// The relay links' socket over the link manager's UDP link.
HVXRelayUDPSubLinkMaker RelayUDPSubLinkMakerOverUDPLink();
std::shared_ptr<hvx::relay::HVXTrexaLink> makeTrexaLinkOverUDPLink(const std::optional<std::string>& deviceUniqueID,
                                                                  const std::optional<std::string>& cbuuid);
std::shared_ptr<hvx::relay::HVXUDPRelayLink> makeUDPRelayLinkOverUDPLink(
    const std::optional<std::string>& deviceUniqueID, const std::optional<std::string>& cbuuid);
