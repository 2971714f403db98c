#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "HVXAgent/store/incoming/IncomingMessageDecryptor.h"
#include "platform/base/UniqueFunction.h"
#include "platform/value/Data.h"
#include "platform/value/ValueDictionary.h"

// The steps the decryption and the attachment path share. Main queue.
namespace hvx::store {

// The decryption result: the push payload, the plaintext when there is one, the "E" name.
hvx::ValueDictionary incomingDecryptionResult(const hvx::ValueDictionary& message,
                                              const std::optional<hvx::Data>& plaintext,
                                              const std::optional<std::string>& encryptionName);
// Finds the service and the account the message is for; none (after its warning) when the
// message cannot be for this device.
std::shared_ptr<IncomingMessageDecryptor::Receipt> incomingReceiptFor(const hvx::ValueDictionary& message,
                                                                      const std::optional<std::string>& topic,
                                                                      const std::optional<std::string>& fromID);
void incomingNotePeerToken(const IncomingMessageDecryptor::Receipt& receipt);
// Whether the public-key store holds a key for the sender token as a device of the sender (a
// lookup listed it): only such a sender's failures forget its devices or get an error reply.
bool incomingSenderIsKnownDevice(const IncomingMessageDecryptor::Receipt& receipt);
void incomingForgetPeerTokens(const IncomingMessageDecryptor::Receipt& receipt);
// A message from another device of the same user: its list of devices and keys is refreshed.
void incomingIssueDependantCheckForOwnDevice(const IncomingMessageDecryptor::Receipt& receipt);

// The account's decryption (it completes on a queue of its choosing); `outcome` runs on main.
using IncomingDecryptOutcome = hvx::UniqueFunction<void(bool ok, std::optional<hvx::Data> plaintext, int64_t errorCode)>;
void incomingDecryptThroughAccount(const IncomingMessageDecryptor::Receipt& receipt, const hvx::Data& data,
                                   IncomingDecryptOutcome outcome);

}  // namespace hvx::store
