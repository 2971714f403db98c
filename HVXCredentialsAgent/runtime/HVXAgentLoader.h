#pragma once

#include <string>

// What the agent object's registry keeps: each loader answers its unique ID.
class HVXAgentLoader {
 public:
  virtual ~HVXAgentLoader() = default;
  virtual std::string uniqueID() const = 0;
};
