#pragma once

#include <optional>
#include <string>
#include <vector>

// Which destination devices a send may go to, by the registration properties the peer lookup
// holds for each device. Any list may be absent.
struct HVXRegistrationProperties {
  std::optional<std::vector<std::string>> requireAll;   // a picked device has every one of them
  std::optional<std::vector<std::string>> lackAll;      // a picked device has none of them
  std::optional<std::vector<std::string>> interesting;  // only reported

  bool hasAnyList() const { return requireAll || lackAll || interesting; }
};
