#pragma once

#include "HVXAgent/globallink/link/GlobalLink.h"

namespace hvx::entry {

// Makes a global link's four sub-links from the link layer's UDP and TCP links. Any thread.
HVXGlobalLinkSubLinks makeGlobalLinkSubLinks(const std::optional<std::string>& deviceUniqueID,
                                             const std::string& cbuuid,
                                             HVXGlobalLinkPacketLengthCallback framing);

}  // namespace hvx::entry
