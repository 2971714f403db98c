#pragma once

namespace platform {

// Installs the program's factory (hvx::Instances::setFactory) of every process-wide object of
// the platform layer, so that each is made on first use the way the daemon makes it:
//
//   CredentialStore          SharedCredentialStore::openForCurrentRoot (state/ of the root)
//   PreferenceStore          SharedPreferenceStore::openForCurrentRoot (prefs/ of the root)
//   EntitlementPolicy        EntitlementPolicy::forCurrentRoot (conf/entitlements.plist)
//   PeerCredentialSource     PeerCredentialSource::production (SO_PEERCRED and /proc)
//   SystemNotify             SystemNotify::forCurrentRoot (run/notify)
//   QLSystemMonitor          QLSystemMonitor::fromConfiguration (conf/system-monitor.plist)
//   DeviceFactsStore         conf/device.plist
//   PXDeviceSupport, QLMobileNetworkManager, PXEntitlementSupport, PXNetworkSupport,
//   NetworkChangeNotifier    over the device facts
//   PXQMTRegistrationSink    the log (LoggingPXQMTRegistrationSink)
//   AccountService           AccountService::fromConfiguration (conf/account-service.plist)
//   ServerBags, PXPasswordManager, PushHandlerPorts, QLManagedPreferences,
//   QLUserNotificationCenter, WeakLinkRegistry (with the built-in libraries)
//
// A factory that needs the root reads it when it runs, so the root is set first. halvixd calls
// this once at start, before anything asks for an instance; a test's factories and instances
// (installFactoryForTesting, installForTesting) go over these until Instances::resetForTesting.
// Any thread.
void installPlatformFactories();

}  // namespace platform
