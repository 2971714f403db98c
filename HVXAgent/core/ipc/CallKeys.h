#pragma once

namespace hvx {

// The keys of a call in a request or event message (docs/formats.md, "Calls").
inline constexpr const char* kCallSelectorKey = "selector";
inline constexpr const char* kCallArgumentsKey = "arguments";
inline constexpr const char* kCallPriorityKey = "priority";

// The keys of a descriptor hand-over message.
inline constexpr const char* kHandOverMarkerKey = "brask-object";
inline constexpr const char* kHandOverObjectKey = "object";
inline constexpr const char* kHandOverObjectContextKey = "object-context";

}  // namespace hvx
