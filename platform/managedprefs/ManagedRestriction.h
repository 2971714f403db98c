#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace platform {

// A product that the device's management profile can forbid. Each one's name is the word a
// person types at the control socket.
enum class ManagedRestriction {
  pellux,   // the calling product
  calling,  // calling
  qalmo,    // the messaging product
};

inline constexpr std::array<ManagedRestriction, 3> kManagedRestrictions = {
    ManagedRestriction::pellux, ManagedRestriction::calling, ManagedRestriction::qalmo};

// "pellux", "calling" or "qalmo". Any thread.
std::string_view nameOf(ManagedRestriction restriction);
// The restriction with that exact name; none for any other word. Any thread.
std::optional<ManagedRestriction> managedRestrictionNamed(std::string_view name);

}  // namespace platform
