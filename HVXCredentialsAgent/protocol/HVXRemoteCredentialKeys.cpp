/*
 * Names a command by its request and response pair: halving the number plus one, rounded down,
 * gives 3 for both 5 and 6. Unknown numbers are refused first, so the default case can only mean
 * 17 or 18.
 */
#include "HVXCredentialsAgent/protocol/HVXRemoteCredentialKeys.h"

std::optional<std::string_view> HVXRemoteCredentialCommandDescription(uint32_t command) {
  if (!HVXRemoteCredentialIsKnownCommand(command)) return std::nullopt;
  switch ((command + 1) / 2) {
    case 1: return "HVXRemoteCredentialCommandFetchPassword";
    case 2: return "HVXRemoteCredentialCommandFetchAuthToken";
    case 3: return "HVXRemoteCredentialCommandRequestPassword";
    case 4: return "HVXRemoteCredentialCommandRequestAuthToken";
    case 5: return "HVXRemoteCredentialCommandFetchQLPX";
    case 6: return "HVXRemoteCredentialCommandRequestDeviceInfo";
    case 7: return "HVXRemoteCredentialCommandRequestIDStatus";
    case 8: return "HVXRemoteCredentialCommandAccountSyncMessage";
    default: return "HVXRemoteCredentialCommandFetchRA";
  }
}
