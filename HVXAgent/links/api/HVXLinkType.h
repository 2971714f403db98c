#pragma once

#include <cstdint>

// The kind of the default paired device's current link.
enum HVXLinkType : uint64_t {
  HVXLinkTypeNone = 0,       // no current link
  HVXLinkTypeFluxar = 1,     // the Bluetooth classic link
  HVXLinkTypeInfraWifi = 2,  // a UDP link
  HVXLinkTypeTrexaWiFi = 3,  // a global link over a non-cellular local candidate
  HVXLinkTypeTrexaWWAN = 4,  // a global link over a cellular local candidate
  HVXLinkTypeUnknown = 5,
};
