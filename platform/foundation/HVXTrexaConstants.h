#pragma once

#include <cstdint>
#include <string_view>

// The push topic on which relay allocations are asked for and answered (docs/formats.md,
// "Relay allocation").
inline constexpr std::string_view kHVXTrexaPushTopic = "com.vexlo.hvx.trexa";

// The version of the relay protocol this device speaks, sent with every allocation request.
inline constexpr int64_t HVXTrexaProtocolVersionNumber = 1;
