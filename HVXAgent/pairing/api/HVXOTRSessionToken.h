#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The names of the OTR sessions with the paired device: "hvxotr-<priority>-<class>" for the
// shared session of a priority and data-protection class, with "-<connection ID>" appended for a
// named connection's own session. Pure functions; any thread.
std::string HVXOTRSessionTokenCreate(uint32_t priority, uint32_t dataProtectionClass);
std::string HVXOTRNamedSessionTokenCreate(uint32_t priority, uint32_t dataProtectionClass, std::string_view connectionID);

// A session token taken apart. A shared session's token starts with "hvxotr-" and is read from
// its start: the priority, the class, then a named connection's ID (whose own "-" were written
// as "_"; parts after the class are joined with "_"). Any other token is a topic's own,
// "<topic>-<priority>-<resource flag>", read from its end, so a topic holding "-" reads back
// whole.
struct HVXOTRSessionTokenParts {
  std::string topic;         // "hvxotr" for a shared session
  std::string priority;      // the text of the priority part
  std::string flag;          // a shared session's class, a topic's resource flag
  std::string connectionID;  // a named shared session's ID; empty otherwise
  bool shared = false;
};

// None when the token has fewer than three parts (two "-").
std::optional<HVXOTRSessionTokenParts> HVXOTRSessionTokenSplit(std::string_view token);
