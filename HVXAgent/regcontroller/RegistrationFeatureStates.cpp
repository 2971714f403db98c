/*
 * Condenses the tracked registration records into four on/off flags and broadcasts them as notify
 * states. flagsFor works on the records alone, while publish writes a finished Flags value through
 * the tokens obtained in the constructor. An invalid token marks a name that could not be
 * registered, and both publish and the destructor pass over it. Without a notify service the
 * object does nothing.
 */
#include "HVXAgent/regcontroller/RegistrationFeatureStates.h"

#include <string>
#include <string_view>
#include <utility>

#include "HVXAgent/regcontroller/api/RegistrationControllerLog.h"
#include "HVXAgent/registration/api/HVXDRegistrationStatus.h"
#include "HVXAgent/registration/api/HVXVexloRegistration.h"
#include "platform/foundation/HVXRegistrationServiceType.h"
#include "platform/foundation/HVXServiceDefaultsKeys.h"
#include "platform/log/QLLog.h"
#include "platform/notify/QLUserScopedNotification.h"
#include "platform/strings/AsciiCase.h"

namespace hvx::regcontroller {
namespace {

constexpr std::string_view kQalmoChanged = "kQalmoChangedNotification";
constexpr std::string_view kScreenSharingChanged = "kScreenSharingChangedNotification";
constexpr std::string_view kPelluxChanged = "kPelluxChangedNotification";
constexpr std::string_view kCallingChanged = "kCallingChangedNotification";

// An account record whose only registered URI is the sentinel alias registers nothing a user
// would see.
bool registersOnlyTheSentinel(const HVXVexloRegistration& registration) {
  // Only account records can be discounted; a record of another type counts whatever its URIs are.
  if (registration.registrationType() != kHVXRegistrationTypeAccount) return false;
  const std::optional<HVXVexloRegistration::StringList>& uris = registration.uris();
  // The size test keeps front() away from an empty list. A record with no URI list, an empty one,
  // or the sentinel beside a second URI gives false and so still counts.
  return uris && uris->size() == 1 && hvx::asciiEqualIgnoringCase(uris->front(), kHVXServiceDefaultsSentinelAlias);
}

platform::SystemNotify::Token registerName(platform::SystemNotify& notify, std::string_view name) {
  const std::string scoped = QLUserScopedNotification(name);
  platform::SystemNotify::Token token = notify.registerCheck(scoped);
  if (token == platform::SystemNotify::kInvalidToken) QLWarn(kRegistrationLog, "Could not register %@", scoped);
  return token;
}

}  // namespace

RegistrationFeatureStates::Flags RegistrationFeatureStates::flagsFor(
    const std::vector<std::shared_ptr<HVXVexloRegistration>>& tracked) {
  Flags flags;
  for (const std::shared_ptr<HVXVexloRegistration>& registration : tracked) {
    if (!registration || registersOnlyTheSentinel(*registration)) continue;
    const std::string serviceType = registration->serviceType().value_or("");
    // Flags are only ever raised, so the order of the records does not matter: a record matching
    // only the Qalmo test and one matching only the calling test give qalmo and calling true, the
    // others false.
    flags.qalmo |= HVXIsQalmoRegistrationServiceType(serviceType);
    flags.screenSharing |= HVXIsScreenSharingRegistrationServiceType(serviceType);
    flags.pellux |= HVXIsPelluxRegistrationServiceType(serviceType);
    flags.calling |= HVXIsCallingRegistrationServiceType(serviceType);
  }
  return flags;
}

RegistrationFeatureStates::RegistrationFeatureStates(std::shared_ptr<platform::SystemNotify> notify)
    : notify_(std::move(notify)) {
  if (!notify_) return;
  screenSharing_ = registerName(*notify_, kScreenSharingChanged);
  qalmo_ = registerName(*notify_, kQalmoChanged);
  pellux_ = registerName(*notify_, kPelluxChanged);
  calling_ = registerName(*notify_, kCallingChanged);
}

RegistrationFeatureStates::~RegistrationFeatureStates() {
  if (!notify_) return;
  for (platform::SystemNotify::Token token : {screenSharing_, qalmo_, pellux_, calling_}) {
    if (token != platform::SystemNotify::kInvalidToken) notify_->cancel(token);
  }
}

void RegistrationFeatureStates::publish(const Flags& flags) {
  if (!notify_) return;
  const std::pair<platform::SystemNotify::Token, bool> states[] = {
      {qalmo_, flags.qalmo}, {screenSharing_, flags.screenSharing}, {pellux_, flags.pellux}, {calling_, flags.calling}};
  for (const auto& [token, on] : states) {
    if (token == platform::SystemNotify::kInvalidToken) continue;
    // Set before the post, so that an observer reading the state when notified finds the new
    // value.
    notify_->setState(token, on ? 1 : 0);
    // The token yields the scoped name again; when none comes back, the state is set but nothing
    // is posted.
    if (std::optional<std::string> name = notify_->nameForToken(token)) notify_->post(*name);
  }
}

}  // namespace hvx::regcontroller
