/*
 * Decides whether a failed connection means that no daemon runs on a root, and reports that case.
 * noDaemonRuns looks for the run directory and then for a listener on either of two sockets; where
 * it cannot tell, it answers false, so "no daemon" is claimed only on evidence.
 */
#include "tools/hvxctl/HvxctlStatus.h"

#include <cstdio>
#include <string>
#include <system_error>

#include "platform/control/ControlProtocol.h"
#include "platform/foundation/HVXPortNames.h"
#include "platform/ipc/IpcSocketPath.h"
#include "platform/unixsocket/DirectorySocketAddress.h"
#include "platform/unixsocket/SocketFile.h"

namespace hvxctl {

bool noDaemonRuns(const std::filesystem::path& root) {
  const std::filesystem::path run = root / "run";
  std::error_code error;
  // exists gives false both for a missing directory and for a failed check. Only the missing one
  // leaves `error` clear and so yields true.
  if (!std::filesystem::exists(run, error)) return !error;
  for (const std::string& name : {std::string(platform::ControlProtocol::kSocketName),
                                  platform::IpcSocketPath::fileNameForEndpoint(kHVXDaemonAuthGrantPortName)}) {
    const platform::DirectorySocketAddress address(run, name);
    // One listener is enough to answer false, and so is an address that is not valid, as nothing
    // can be learned from it.
    if (!address.valid() || platform::SocketFile::someoneListens(address)) return false;
  }
  return true;
}

int reportNoDaemon(const std::filesystem::path& root) {
  std::fprintf(stderr, "hvxctl: no halvixd is running on %s\n", root.c_str());
  return kRefused;
}

}  // namespace hvxctl
