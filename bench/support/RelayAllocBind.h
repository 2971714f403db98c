#pragma once

#include <cstdint>
#include <optional>

#include "platform/stun/HVXStunMessage.h"
#include "platform/stun/HVXStunMessageKeys.h"
#include "tests/support/RelayServerProcess.h"
#include "tests/support/RelayTestClient.h"

namespace hvx::bench {

// A raw client's allocbind for a relay session, as a benchmark's baseline binds it; its channel
// number, none when the relay does not answer within 2 s or refuses.
inline std::optional<uint16_t> relayAllocBind(hvx::test::RelayTestClient& client,
                                              const hvx::test::RelayServerProcess::Session& session) {
  HVXStunMessage request(0x0EE0);
  request.setTransactionIDAttributes(std::nullopt, {{HVXStunAtrributeRequestedTransportKey, int64_t{17}},
                                                    {HVXStunAttributeTXSessionTokenKey, session.token},
                                                    {HVXStunAttributeMessageIntegrityKey, session.key}});
  hvx::Data bytes(1600);
  int32_t length = 0;
  if (!request.writeOutputLengthInternal(bytes, &length, false)) return std::nullopt;
  bytes.resize(static_cast<size_t>(length));
  if (!client.send(bytes)) return std::nullopt;
  std::optional<hvx::Data> answer = client.receive(2);
  if (!answer) return std::nullopt;
  HVXStunMessage response(0);
  if (!response.readInputLengthInternal(answer->data(), static_cast<int32_t>(answer->size()), false)) return std::nullopt;
  HVXStunAttribute channel{};
  if (!response.getAttributeAttribute(kHVXStunAttrChannelNumber, &channel)) return std::nullopt;
  return static_cast<uint16_t>(channel.value.u32 >> 16);
}

}  // namespace hvx::bench
