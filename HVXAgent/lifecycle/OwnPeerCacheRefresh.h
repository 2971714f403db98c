#pragma once

#include "HVXAgent/lifecycle/RegistrationOperationGroups.h"

namespace hvx::lifecycle {

// After the user's device list has changed: every peer with an active session from one of the
// account's registered URIs hears a registration update (push command 130), and the peer-ID
// cache forgets, for the account and each of its ad hoc accounts, every (sender, peer) pair of
// those URIs plus the account's own handle, self-pairs included. Nothing on a tunnel service.
// Main queue.
void refreshOwnPeerCaches(const Account& account);

// The registration update sent from `fromURI` (its type prefix dropped) to `activeURIs`.
void sendRegistrationUpdate(const Account& account, const std::string& fromURI,
                            const std::vector<std::string>& activeURIs);

inline constexpr int64_t kRegistrationUpdateCommand = 130;
inline constexpr int64_t kRegistrationUpdatePriority = 300;
inline constexpr double kRegistrationUpdateLifetimeSeconds = 30;

}  // namespace hvx::lifecycle
