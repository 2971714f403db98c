#pragma once

#include <any>
#include <memory>

#include "HVXAgent/registration/api/HVXVexloRegistration.h"
#include "platform/messages/HVXBaseMessage.h"

namespace hvx::authentication {

// The user-info key under which every request of the center carries its record.
inline constexpr const char* kRequestInfoKey = "info";

// The record a request carries in its user info; null without one.
inline std::shared_ptr<HVXVexloRegistration> recordOfRequest(const HVXBaseMessage& message) {
  if (!message.userInfo()) return nullptr;
  auto found = message.userInfo()->find(kRequestInfoKey);
  if (found == message.userInfo()->end()) return nullptr;
  const auto* record = std::any_cast<std::shared_ptr<HVXVexloRegistration>>(&found->second);
  return record ? *record : nullptr;
}

}  // namespace hvx::authentication
