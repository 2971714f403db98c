/*
 * Publishes one yes or no, taken from the carrier's settings, to other processes through a notify
 * name, and keeps it current. Creation obtains the token, publishes a first value and then
 * registers the change handlers, which lead back to the same evaluation after a delay. The
 * handlers hold the publisher weakly, so they do not keep it alive.
 */
#include "HVXAgent/core/HVXDaemonCapabilities.h"

#include <mutex>
#include <string>

#include "platform/device/PXDeviceSupport.h"
#include "platform/device/QLCarrierSettings.h"
#include "platform/instances/Instances.h"
#include "platform/log/Logging.h"
#include "platform/notify/QLUserScopedNotification.h"
#include "platform/prefs/QLPreferences.h"
#include "platform/runtime/DispatchAfter.h"
#include "platform/runtime/Queue.h"

namespace {
constexpr hvx::LogHandle kCapabilityRegistrationLog = OSLogHandleForRegistrationCategory("Registration");
constexpr hvx::LogHandle kCapabilitiesLog = OSLogHandleForHVXCategory("Capabilities");
constexpr std::string_view kAllowQalmoKey = "AllowQalmo";
}  // namespace

std::shared_ptr<HVXDaemonCapabilities> HVXDaemonCapabilities::sharedInstance() {
  static std::once_flag factoryInstalled;
  // The factory must be in place before the lookup below. call_once makes concurrent first callers
  // wait for that and later calls skip it.
  std::call_once(factoryInstalled, [] { hvx::Instances::setFactory<HVXDaemonCapabilities>(&create); });
  return hvx::Instances::sharedInstance<HVXDaemonCapabilities>();
}

std::shared_ptr<HVXDaemonCapabilities> HVXDaemonCapabilities::create() {
  std::shared_ptr<HVXDaemonCapabilities> capabilities(new HVXDaemonCapabilities(platform::SystemNotify::shared()));
  // The evaluation writes through the token registered here, so this comes first. Watching needs
  // weak_from_this(), which is empty inside the constructor, hence the separate steps.
  capabilities->_setupTokens();
  capabilities->_updateCapabilities();
  capabilities->_watchCarrierChanges();
  return capabilities;
}

HVXDaemonCapabilities::HVXDaemonCapabilities(std::shared_ptr<platform::SystemNotify> notify)
    : notify_(std::move(notify)) {}

HVXDaemonCapabilities::~HVXDaemonCapabilities() {
  for (platform::SystemNotify::Token token : changeTokens_) notify_->cancel(token);
}

void HVXDaemonCapabilities::_setupTokens() {
  _qalmoAllowedToken = notify_->registerCheck(QLUserScopedNotification(kQalmoAllowedNotifyName));
}

void HVXDaemonCapabilities::_updateCapabilities() {
  // Without this reset the read below could return a value cached before the carrier changed.
  QLResetCachedCarrierSettings();
  const bool allowed = QLGetDomainBoolForKeyWithDefaultValue(kQLCarrierSettingsDomain, kAllowQalmoKey, true);
  // The state is set before the post, so a process woken by the post reads the new value. An
  // absent key gives true, hence state 1 and "YES" in the log.
  notify_->setState(_qalmoAllowedToken, allowed ? 1 : 0);
  notify_->post(QLUserScopedNotification(kQalmoAllowedNotifyName));
  if (std::shared_ptr<PXDeviceSupport> device = PXDeviceSupport::sharedInstance()) device->_updateCapabilities();
  QLLog(kCapabilityRegistrationLog, "HVXDaemonCapabilities - Posting Qalmo allowed: %@",
        std::string(allowed ? "YES" : "NO"));
}

void HVXDaemonCapabilities::_watchCarrierChanges() {
  watchChange(kCarrierChangedNotifyName, "Carrier Changed");
  watchChange(kOperatorChangedNotifyName, "Operator Changed");
}

void HVXDaemonCapabilities::watchChange(std::string_view name, std::string_view logLine) {
  std::weak_ptr<HVXDaemonCapabilities> weak = weak_from_this();
  platform::SystemNotify::Token token = notify_->registerDispatch(
      std::string(name), platform::Queue::main(), [weak, logLine](platform::SystemNotify::Token) {
        QLLog(kCapabilitiesLog, logLine);
        // The carrier settings are not yet final when the change is announced.
        ql_dispatch_after(
            [weak] {
              if (std::shared_ptr<HVXDaemonCapabilities> self = weak.lock()) self->_updateCapabilities();
            },
            kReevaluationDelaySeconds);
      });
  // Only valid tokens are kept, since the destructor cancels everything in this list.
  if (token != platform::SystemNotify::kInvalidToken) changeTokens_.push_back(token);
}
