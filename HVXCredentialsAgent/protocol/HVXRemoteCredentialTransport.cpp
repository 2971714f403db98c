/*
 * Looks up how a command's message is sent: an unknown command gives none, a known one starts from
 * the struct's defaults and the general time-out, and a few commands then override what differs.
 */
#include "HVXCredentialsAgent/protocol/HVXRemoteCredentialTransport.h"

#include "HVXCredentialsAgent/protocol/HVXRemoteCredentialKeys.h"
#include "platform/foundation/HVXMessageKeys.h"

std::optional<HVXRemoteCredentialTransport> HVXRemoteCredentialTransportForCommand(uint32_t command) {
  if (!HVXRemoteCredentialIsKnownCommand(command)) return std::nullopt;
  HVXRemoteCredentialTransport transport;
  transport.timeout = HVXMaxMessageTimeout;
  if (command == kHVXRemoteCredentialCommandRequestDeviceInfo) {
    transport.path = HVXRemoteCredentialPath::pairing;
    // The same text for each such request, so at most one of them stays queued.
    transport.queueOneIdentifier = std::string(*HVXRemoteCredentialCommandDescription(command));
  } else if (command == kHVXRemoteCredentialCommandRequestDeviceInfoResponse) {
    transport.path = HVXRemoteCredentialPath::pairing;
  } else if (command == kHVXRemoteCredentialCommandRequestIDStatus) {
    transport.timeout = kHVXRemoteCredentialIDQueryTimeout;
    transport.forcesUniqueIDAsIdentifier = true;
  }
  return transport;
}
