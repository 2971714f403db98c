#pragma once

namespace platform {

// How urgent a queue's work is relative to the rest of the process. On Linux each class maps to
// a nice value of the queue's threads (docs/formats.md, "The runtime").
enum class QualityOfService {
  Background,
  Utility,
  Default,
  UserInitiated,
};

}  // namespace platform
