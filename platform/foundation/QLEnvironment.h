#pragma once

#include <string>

// Constants of the messaging foundation that describe the build (values: docs/formats.md).

// The name of the server environment this build talks to, for log lines.
inline std::string QLGetEnvironmentName() { return "production"; }

// Whether accounts authenticate through the system's account service rather than the daemon's
// own password manager: never on this host.
inline bool QLShouldUseSystemAuthentication() { return false; }
