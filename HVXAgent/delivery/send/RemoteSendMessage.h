#pragma once

#include <cstdint>
#include <optional>

#include "platform/messaging/HVXProtobuf.h"
#include "platform/messaging/HVXSendParameters.h"
#include "platform/value/Data.h"
#include "platform/value/ValueDictionary.h"

namespace hvx::delivery {

// The account's remote send, the part that needs no account: the reliability rules of the
// client message commands and the message dictionary every destination receives. Pure apart
// from the parameters they rewrite; any thread.

// Whether `command` is one of the client message commands (227, 242, 243, 250) that get the
// reliability rules.
bool hasReliabilityRules(std::optional<int64_t> command);

// Applies the reliability rules to the parameters at wall-clock time `now` (seconds since
// 2001): an urgent message without response or fire-and-forget wants a response; one expiring
// less than 5 s from now is fire-and-forget, unless it wants a response. True when the message
// gets "ack" 0 (a rules command that wants no response). Other commands: untouched, false.
bool applyReliabilityRules(HVXSendParameters& parameters, double now);

// The dictionary of a remote send, or why it was refused.
struct RemoteMessageDictionary {
  std::optional<hvx::ValueDictionary> dictionary;  // none when refused
  int64_t refusedCode = 0;                         // 3: a bulked payload asked to be encrypted
};

// Steps after the caller check: the command, the reliability rules, a fresh messageUUID when
// there is none, the receipt and answer keys and the payload (top-level entries, the encoded
// bulked list, or the data / protocol buffer, which goes into `dataToEncrypt` when the payload
// is to be encrypted). Rewrites the parameters in place.
RemoteMessageDictionary buildRemoteMessageDictionary(HVXSendParameters& parameters, const std::optional<hvx::Data>& data,
                                                     const std::optional<HVXProtobuf>& protobuf, double now);

}  // namespace hvx::delivery
