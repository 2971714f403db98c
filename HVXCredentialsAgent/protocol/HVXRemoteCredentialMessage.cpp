/*
 * Encodes and decodes credentials messages by handing them to the agent's message codec, and reads
 * from a message its command number or a copy fit for the log.
 */
#include "HVXCredentialsAgent/protocol/HVXRemoteCredentialMessage.h"

#include <limits>

#include "HVXCredentialsAgent/protocol/HVXRemoteCredentialKeys.h"

std::optional<hvx::Data> HVXRemoteCredentialEncodeMessage(const hvx::ValueDictionary& message) {
  return HVXAgentEncodeMessage(message);
}

std::optional<hvx::ValueDictionary> HVXRemoteCredentialDecodeMessage(std::span<const uint8_t> data) {
  return HVXAgentDecodeMessage(data);
}

uint32_t HVXRemoteCredentialMessageCommand(const hvx::ValueDictionary& message) {
  const hvx::Value* value = message.find(HVXRemoteCredentialKeyCommand);
  if (!value) return 0;
  if (std::optional<uint64_t> unsignedCommand = value->uint64Value()) {
    // Checked before narrowing: 4294967297 would wrap to 1, a known command, but gives 0 here.
    return *unsignedCommand <= std::numeric_limits<uint32_t>::max() ? static_cast<uint32_t>(*unsignedCommand) : 0;
  }
  return 0;
}

hvx::Value HVXRemoteCredentialLoggableMessage(const hvx::ValueDictionary& message) {
  hvx::ValueDictionary shown = message;
  // Only the copy loses the secret; the caller's message keeps it.
  shown.erase(HVXRemoteCredentialKeyPasswordOrToken);
  return hvx::Value(std::move(shown));
}
