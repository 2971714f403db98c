#pragma once

#include <memory>

#include "HVXAgent/links/api/HVXLinkDelegate.h"

// What a link is to the links it runs over (a global or relay link to its UDP sub-links): it
// takes their packets and follows its own state, so their connects and disconnects tell it
// nothing.
class HVXSubLinkDelegate : public HVXLinkDelegate {
 public:
  void linkDidConnectForDeviceUniqueIDCbuuid(const std::shared_ptr<HVXLink>& /*link*/,
                                             const OptionalID& /*deviceUniqueID*/,
                                             const OptionalID& /*cbuuid*/) override {}
  void linkDidDisconnectForDeviceUniqueIDCbuuid(const std::shared_ptr<HVXLink>& /*link*/,
                                                const OptionalID& /*deviceUniqueID*/,
                                                const OptionalID& /*cbuuid*/) override {}
};
