#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "platform/weaklink/QLWeakLinkedClass.h"

// The system account-authentication service, an optional platform component. The daemon looks
// its controller class up at each call with
//   QLWeakLinkClass(kOTVexloIDAuthenticationControllerClassName, kOstrelLibraryName)
// and does without it when absent (the default on this platform: nothing registers it).
inline constexpr std::string_view kOstrelLibraryName = "Ostrel";
inline constexpr std::string_view kOTVexloIDAuthenticationControllerClassName = "OTVexloIDAuthenticationController";

// The service's own numbers for the services it tracks (OTVexloIDServiceType).
inline constexpr int64_t OTVexloIDServiceTypeMessaging = 4;
inline constexpr int64_t OTVexloIDServiceTypeCalling = 5;

// One controller of the service. Any thread; the call reports nothing back.
class OTVexloIDAuthenticationController {
 public:
  virtual ~OTVexloIDAuthenticationController() = default;
  // Records whether the account KSID is in use for the service type.
  virtual void setVexloIDWithKSIDInUseForService(int64_t ksid, bool inUse, int64_t serviceType) = 0;
};

// The controller class as the weak-link registry holds it: a factory of fresh controllers.
class OTVexloIDAuthenticationControllerClass : public QLWeakLinkedClass {
 public:
  // A new controller; never null. Any thread.
  virtual std::shared_ptr<OTVexloIDAuthenticationController> makeController() const = 0;
};
