/*
 * Runs one numbered test action on demand, to provoke failures that are hard to reach in normal
 * use. The number picks a case in a single switch, after checks that turn away zero and installs
 * that are not internal. Cases 1 to 3 aim at the default paired device's control channel, while
 * the others act on the daemon as a whole.
 */
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "HVXAgent/tunnel/UTunController.h"
#include "HVXAgent/tunnel/control/HVXUTunControlChannel.h"
#include "platform/foundation/HVXDeviceProperties.h"
#include "platform/foundation/HVXNetworkingLogDump.h"
#include "platform/log/QLLog.h"
#include "platform/prefs/QLPreferences.h"

namespace hvx::tunnel {
namespace {

constexpr hvx::LogHandle kUTunHooksLog = OSLogHandleForTransportCategory("UTun");

// Test 5: the descriptor limit is reached, then every socket the test made is closed again, so
// that the daemon can go on opening files.
void reachDescriptorLimit() {
  QLLog(kUTunHooksLog, "Custom Test 5 - simulate reaching file descriptor limit");
  std::vector<int> sockets;
  for (;;) {
    // Any failure of socket() ends the loop, not only a reached limit, so the logged error text
    // tells which it was.
    const int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      // Saved at once, because the calls that follow may overwrite errno.
      const int error = errno;
      QLLog(kUTunHooksLog, "Custom Test 5 - no more sockets after %d: %s", static_cast<int>(sockets.size()),
            std::string(std::strerror(error)));
      break;
    }
    sockets.push_back(fd);
    QLLog(kUTunHooksLog, "Custom Test 5 - made new socket %d", fd);
  }
  for (int fd : sockets) ::close(fd);
  QLLog(kUTunHooksLog, "Custom Test 5 - closed the %d sockets it made", static_cast<int>(sockets.size()));
}

}  // namespace

void UTunController::runCustomTest(int64_t value) {
  if (value == 0) return;
  // The hooks tear channels down, drop descriptors and pop alerts: only internal installs run them.
  if (!dependencies_.isInternalInstall()) {
    QLLog(kUTunHooksLog, "Custom Test %lld ignored: not an internal install", static_cast<long long>(value));
    return;
  }
  // The record may be missing, or present without a control channel. Cases 1 and 2 dereference the
  // pointer only when the flag below is true.
  HVXDeviceConnectionInfo* defaultRecord = deviceConnectionInfoForCbuuid(std::string(kHVXDefaultPairedDeviceID));
  const bool hasDefaultChannel = defaultRecord && defaultRecord->controlChannel;
  switch (value) {
    case 1:
      QLLog(kUTunHooksLog, "Custom Test 1 - simple control channel internal fail");
      if (!hasDefaultChannel) {
        QLLog(kUTunHooksLog, "Custom Test 1 - no control channel to fail");
      } else {
        defaultRecord->controlChannel->simulateDecryptionFailure();
      }
      break;
    case 2:
      QLLog(kUTunHooksLog, "Custom Test 2 - reset before control channel internal fail");
      if (!hasDefaultChannel) {
        QLLog(kUTunHooksLog, "Custom Test 2 - no control channel to fail");
      } else {
        // The flow is reset before the failure is simulated, so the channel has to handle the
        // failure on a connection that is already reset.
        if (auto flow = controlChannelFlowForDeviceConnectionInfo(*defaultRecord)) {
          resetTCPConnectionForDeviceConnectionInfo(*flow, *defaultRecord);
        }
        defaultRecord->controlChannel->simulateDecryptionFailure();
      }
      break;
    case 3:
      QLLog(kUTunHooksLog, "Custom Test 3 - simulate the control channel connection reset loop");
      // This only sets a flag, and running another test number does not clear it.
      isSimulateResetLoopTest_ = true;
      if (!hasDefaultChannel) QLLog(kUTunHooksLog, "Custom Test 3 - no control channel to fail");
      break;
    case 4: {
      const int64_t flags = QLGetDomainIntForKey(kUTunSettingsDomain, "networkingLogDumpFlags");
      // Flags of 0 become 1, so that the dump is never asked for with no flags; a setting of 6
      // stays 6.
      HVXNetworkingLogDump("Test", flags == 0 ? 1 : flags);
      break;
    }
    case 5:
      reachDescriptorLimit();
      break;
    case 6:
      QLLog(kUTunHooksLog, "Custom Test 6 - pop alert");
      HVXInternalAlertSimple("2017-01-01", "CustomTest6", "Custom Test 6", "Message to pop up for testing");
      break;
    default:
      QLLog(kUTunHooksLog, "Custom Test - unsupported %ld", static_cast<long>(value));
      break;
  }
}

}  // namespace hvx::tunnel
