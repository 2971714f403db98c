#pragma once

#include <cstdint>
#include <string_view>

// The networking state dump: on this system it writes one log line with the reason and flags
// (docs/formats.md, "Tunnel interfaces"). Any thread.
void HVXNetworkingLogDump(std::string_view reason, int64_t flags);

// An internal alert (date, identifier, title, message): on this system only logged. Any thread.
void HVXInternalAlertSimple(std::string_view date, std::string_view identifier, std::string_view title,
                            std::string_view message);
