#pragma once

#include "HVXAgent/links/api/HVXGlobalLink.h"

namespace hvx::globallink {

// Makes no global links: the link manager then answers as one whose links could not be had.
class InertGlobalLinkFactory final : public ::HVXGlobalLinkFactory {
 public:
  std::shared_ptr<HVXGlobalLink> globalLinkWithDeviceUniqueIDCbuuid(const std::optional<std::string>&,
                                                                    const std::string&) override {
    return nullptr;
  }
  std::shared_ptr<HVXUDPGlobalLink> udpGlobalLinkWithDeviceUniqueIDCbuuid(const std::optional<std::string>&,
                                                                          const std::string&) override {
    return nullptr;
  }
};

// Installs the inert global-link factory as the program's; the global link's own, set later,
// replaces it. Any thread.
void installInertFactories();

}  // namespace hvx::globallink
