#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/log/LogHandle.h"

namespace hvx::core {

// Where the client registry logs: the transport category of the daemon, the registration
// category, and the support-plan category of the registration log.
inline constexpr hvx::LogHandle kClientTransportLog = OSLogHandleForTransportCategory("HVXDaemon");
inline constexpr hvx::LogHandle kClientRegistrationLog = OSLogHandleForRegistrationCategory("Registration");
inline constexpr hvx::LogHandle kClientVexloCareLog = OSLogHandleForRegistrationCategory("VexloCare");
inline constexpr hvx::LogHandle kClientAccountDebugLog = OSLogHandleForRegistrationCategory("AccountDebugging");
inline constexpr hvx::LogHandle kClientHealthDebugLog = OSLogHandleForRegistrationCategory("HealthDebugging");

// How log lines show what a client gave (docs/formats.md, "Client registry"), so that no client
// can make a line long: texts (listener IDs, bundle IDs, process names) in their truncated
// form; service identifiers in full when they name a service of the catalogue, else truncated;
// lists with at most hvx::kPeerListLoggedItems entries, the rest summed up as "<N more>".
// Any thread.
std::string clientTextForLog(std::string_view text);
inline std::string clientTextForLog(const std::string& text) { return clientTextForLog(std::string_view(text)); }
std::optional<std::string> clientTextForLog(const std::optional<std::string>& text);
std::string clientTextsForLog(const std::vector<std::string>& texts);
std::string serviceForLog(std::string_view service);
inline std::string serviceForLog(const std::string& service) { return serviceForLog(std::string_view(service)); }
std::optional<std::string> serviceForLog(const std::optional<std::string>& service);
std::string servicesForLog(const std::set<std::string>& services);
std::string commandsForLog(const std::set<int64_t>& commands);

}  // namespace hvx::core
