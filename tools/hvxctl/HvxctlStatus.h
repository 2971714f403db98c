#pragma once

#include <filesystem>

#include "platform/cli/ProgramUsage.h"

namespace hvxctl {

// hvxctl's exit statuses (docs/man/hvxctl.1, "EXIT STATUS").
inline constexpr int kDone = 0;
inline constexpr int kRefused = 1;  // the daemon refused or never answered; or no daemon runs on the root
inline constexpr int kUsage = platform::kUsageExitStatus;
inline constexpr int kUnreachable = 3;

// Asked after a connection to the daemon of `root` failed: true when no halvixd runs there, that
// is, the root has no run/ directory, or nothing listens on its control socket nor on its client
// endpoint. False when one listens or it cannot be told (run/ cannot be opened).
bool noDaemonRuns(const std::filesystem::path& root);

// Says "hvxctl: no halvixd is running on ROOT" on stderr; returns kRefused.
int reportNoDaemon(const std::filesystem::path& root);

}  // namespace hvxctl
