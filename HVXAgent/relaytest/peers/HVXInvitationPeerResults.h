#pragma once

#include <optional>
#include <string>

#include "platform/value/Value.h"

class PXMessageDelivery;

namespace hvx::relaytest {

class HVXDInvitationSession;

// What a delivered initiate's answer tells about its peers. Main queue.
//
// Records the server's peer list ("canonicalizedPeers") for the conference and, for each peer
// the invitation reached (status 0, or none), the invited ID as its alternate display ID. True
// when a peer was reached; false, recording nothing, for a list that is missing, not an array or
// empty, or an empty conference ID. A status as text counts by its leading integer; an entry
// that is not a dictionary, or a status of any other kind, counts as not reached.
bool HVXInvitationProcessPeers(HVXDInvitationSession& session, const std::optional<hvx::Value>& peers,
                               const std::optional<std::string>& conferenceID,
                               const std::optional<std::string>& targetID);

// Gives every cancel of the conference that waits unsent in the delivery with no peers the
// peers now recorded for its target (its user info "ID"); every other message stays as it is.
void HVXInvitationFixQueuedCancelPeers(HVXDInvitationSession& session, PXMessageDelivery& messageDelivery,
                                       const std::optional<std::string>& conferenceID);

}  // namespace hvx::relaytest
