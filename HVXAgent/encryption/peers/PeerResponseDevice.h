#pragma once

#include <optional>

#include "platform/value/Data.h"
#include "platform/value/Value.h"
#include "platform/value/ValueDictionary.h"

namespace hvx::encryption {

// The longest a session token's expiry or refresh time may lie ahead: larger numbers from the
// server are cut to it (docs/formats.md, "Peer-ID cache").
inline constexpr double kMaxPeerTokenSeconds = 365.0 * 24 * 60 * 60;

// A number of seconds from a query answer.
struct PeerTokenSeconds {
  enum class State {
    missing,   // absent, or not a number
    unusable,  // not finite, or negative: the device cannot be stored
    usable,
  };
  State state = State::missing;
  double seconds = 0;  // usable: 0..kMaxPeerTokenSeconds
};

// Reads a "...-seconds" field: integers and reals, clamped; anything else is missing. Pure.
PeerTokenSeconds readPeerTokenSeconds(const Value* field);

// One device record of a query answer ({"push-token", "client-data", "session-token",
// "session-token-expires-seconds", "session-token-refresh-seconds"}), each field present only
// when it has the expected kind. Pure; any input, any thread.
struct PeerResponseDevice {
  std::optional<Data> pushToken;
  const ValueDictionary* clientData = nullptr;  // into the record
  std::optional<Data> publicKey;                // client data's HVXIdentityClientInfoNameString()
  std::optional<Data> sessionToken;
  PeerTokenSeconds expireSeconds;
  PeerTokenSeconds refreshSeconds;

  static PeerResponseDevice read(const Value& record);
};

// The part of a device's client data that the cache keeps: the capability properties and the
// public-identity key, values unchanged; every other key is dropped. Pure.
ValueDictionary keptPeerClientData(const ValueDictionary* clientData);

}  // namespace hvx::encryption
