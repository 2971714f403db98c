#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/log/LogHandle.h"

namespace hvx::encryption {

// The peer-ID manager's log categories.
inline constexpr hvx::LogHandle kPeerLookupLog = OSLogHandleForHVXCategory("PeerLookup");
inline constexpr hvx::LogHandle kPeerRegistrationLog = OSLogHandleForRegistrationCategory("Registration");

// Peer and sender URIs are handles (phone numbers, e-mail addresses): lines show them truncated.
std::string loggableURI(std::string_view uri);
std::string loggableURIs(const std::vector<std::string>& uris);

}  // namespace hvx::encryption
