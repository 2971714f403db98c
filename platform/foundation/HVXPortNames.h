#pragma once

#include <string_view>

// Names of the IPC endpoints (run/<16 hex digits of the SHA-256 of the name>.sock).
// Values: docs/formats.md.

inline constexpr std::string_view kHVXDaemonAuthGrantPortName = "com.vexlo.halvixd.auth";
inline constexpr std::string_view kHVXDaemonQueryAuthGrantPortName = "com.vexlo.halvixd.query-auth";
inline constexpr std::string_view kHVXRemoteCredentialDaemonAuthGrantPortName = "com.vexlo.hvxcredentialsagent.auth";
inline constexpr std::string_view kHVXRemoteURLConnectionDaemonAuthGrantPortName =
    "com.vexlo.hvxremoteurlconnectionagent.auth";
