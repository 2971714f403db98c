#pragma once

#include <optional>
#include <string>

#include "platform/value/ValueDictionary.h"

class HVXDService;

namespace hvx::store {

// Whether the service's messages are sealed end to end, so that one that comes in the clear
// cannot be from a device of the service and is dropped: the messaging service ("Qalmo", its
// identifier in any letter case). Pure; any thread.
bool serviceSealsItsMessages(const HVXDService& service);

// Whether a push that carries a payload ("P", "pL" or "bP") without encryption ("E" absent or
// "none") may go on as a message from `fromID` ("sP"): not on a service that seals its messages;
// elsewhere only when the peer lookup lists its sender token "t" as a device of `fromID` for the
// recipient "tP" on the service. A push without a payload passes (it is no message). A refusal is
// logged once with its reason. Main queue.
bool plaintextPushMayPass(const hvx::ValueDictionary& message, const std::optional<std::string>& topic,
                          const std::optional<std::string>& fromID);

}  // namespace hvx::store
