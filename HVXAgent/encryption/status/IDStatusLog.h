#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/log/QLLog.h"
#include "platform/value/Value.h"

namespace hvx::encryption {

inline constexpr hvx::LogHandle kIDQueryLog = OSLogHandleForHVXCategory("IDQuery");
inline constexpr hvx::LogHandle kPeerCacheLog = OSLogHandleForHVXCategory("PeerCache");

// A URI as the ID-status lines print it: truncated, since it names a person's handle.
std::string loggableURI(const std::string& uri);
// {URI: status} with the URIs truncated.
std::string describeUpdates(const std::map<std::string, int64_t>& updates);
// A status map {service: {URI: status}} with the URIs truncated.
std::string describeStatusMap(const hvx::Value& map);
// A list of URIs, truncated.
std::string describeURIs(const std::vector<std::string>& uris);

}  // namespace hvx::encryption
