#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "HVXCredentialsAgent/HVXCredentialsDaemonHVXInterface.h"
#include "HVXCredentialsAgent/responder/HVXCredentialsStores.h"
#include "platform/value/Value.h"

// The credentials agent's local clients: a local request ("command", an odd command of the
// credentials protocol, and its keys; docs/formats.md, "Local credential requests") becomes a
// request to the paired device's agent, and the response becomes the one reply to the client.
// Main queue.

// Sends the one reply of a local request (the IPC server's reply step).
using HVXCredentialsLocalReply = std::function<void(const hvx::ValueDictionary& replyKeys)>;

// A local request made into a protocol request: its command and its message keys (a string,
// array or payload the local request lacks is left out; a flag is always written).
struct HVXCredentialsForwardedRequest {
  uint32_t command = 0;
  hvx::ValueDictionary keys;
};
// None for a command that is not one of the nine requests.
std::optional<HVXCredentialsForwardedRequest> HVXCredentialsRequestFromLocal(const hvx::ValueDictionary& local);

// The reply keys of a finished request: filled from the response by its command when it
// succeeded, else empty.
hvx::ValueDictionary HVXCredentialsLocalReplyKeys(uint32_t command, const std::optional<hvx::ValueDictionary>& response,
                                                  bool success);

// Forwards one local request: an unknown command is answered at once and empty; any other is
// sent through `interface`, whose completion (exactly once) replies.
void HVXCredentialsForwardIPCRequestToHVX(HVXCredentialsDaemonHVXInterface& interface,
                                          const hvx::ValueDictionary& local, HVXCredentialsLocalReply reply);

// The paired device's information in response 12, for the paired-device manager: every value
// present, under its device property.
hvx::ValueDictionary HVXCredentialsPairedDeviceInfoFromResponse(const hvx::ValueDictionary& response);

// Registers the nine response handlers on `interface` (each logs its response; 12 hands the
// paired device's information to `stores`). They hold the stores, not the interface.
void HVXCredentialsInstallResponseHandlers(HVXCredentialsDaemonHVXInterface& interface,
                                           std::shared_ptr<HVXCredentialsStores> stores);
