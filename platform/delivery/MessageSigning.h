#pragma once

#include <optional>

#include "platform/delivery/RequestSignature.h"
#include "platform/messages/HVXBaseMessage.h"

namespace hvx::delivery {

// Who signs a message (RequestSignature.h): its push identity, the authenticated users of a
// PXHVXMessage in the order added, and its ID certificate with the identity key and self URI
// when all three are set. None when the message wants no signature, or wants one and carries no
// signing key (a warning then). Any thread.
std::optional<RequestSigners> requestSignersOfMessage(const HVXBaseMessage& message);

}  // namespace hvx::delivery
