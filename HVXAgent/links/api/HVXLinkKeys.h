#pragma once

#include <cstdint>
#include <string_view>

// The keys under which the link manager files a device's links, one per kind of link; a device
// therefore has at most one link of each kind.
inline constexpr std::string_view kHVXLinkBTKey = "HVXLinkBTKey";
inline constexpr std::string_view kHVXLinkBTLEKey = "HVXLinkBTLEKey";
inline constexpr std::string_view kHVXLinkLocalUDPKey = "HVXLinkLocalUDPKey";
inline constexpr std::string_view kHVXLinkGlobalUDPKey = "HVXLinkGlobalUDPKey";
inline constexpr std::string_view kHVXLinkGlobalKey = "HVXLinkGlobalKey";
inline constexpr std::string_view kHVXLinkNoneKey = "HVXLinkNoneKey";

// The overhead of a link without a usable address yet; such a link is never selected.
inline constexpr uint64_t kHVXLinkHeaderOverheadUnusable = 255;
