#pragma once

#include <cstdint>

// The version of the identity protocol this daemon speaks to the directory server: sent as the
// decimal "x-protocol-version" header and stored in each registration record, where a
// difference forces a new registration. Raise it when the protocol changes.
constexpr int64_t HVXIDProtocolVersionNumber() { return 1; }

// The version of the messaging protocol the push delivery speaks: what the shared push
// delivery is set to, and what a peer compares before using a newer message form.
constexpr int64_t HVXQalmoProtocolVersionNumber() { return 1; }

// The version of the web-tunnel service this device speaks: sent in every web-tunnel request
// ("v") and compared with the server bag's lowest version before the tunnel is used.
constexpr int64_t HVXWebTunnelServiceVersionNumber() { return 2; }

// The version of the invitation protocol the calling services speak (Pellux and calling).
constexpr int64_t HVXInvitationProtocolVersionNumber() { return 1; }

// The version of the generic services' protocol.
constexpr int64_t HVXFerrixProtocolVersionNumber() { return 1; }

// The version of the device's message-protection identity, registered beside its public data
// ("public-message-identity-version") and stored in each registration record.
constexpr int64_t HVXIdentityVersionNumber() { return 1; }

// The capability flags a register request announces for every service (no flag is defined yet).
constexpr uint64_t PXHVXFlagsNumber() { return 0; }
