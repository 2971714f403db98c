/*
 * Registers with hvx::Instances how each process-wide platform object is made. Some factories are
 * static functions of the implementing class, some are lambdas that make a plain object, and the
 * rest go through overDeviceFacts, which hands the shared device facts store to the new object.
 * Only callables are passed during installation, so paths, configuration and other instances are
 * looked up when a factory runs.
 */
#include "platform/defaults/PlatformFactories.h"

#include <memory>

#include "platform/conf/AccountService.h"
#include "platform/device/DeviceFactsStore.h"
#include "platform/device/NetworkChangeNotifier.h"
#include "platform/device/PXDeviceSupport.h"
#include "platform/device/PXEntitlementSupport.h"
#include "platform/device/PXNetworkSupport.h"
#include "platform/device/QLCallMonitor.h"
#include "platform/device/QLMobileNetworkManager.h"
#include "platform/entitlements/EntitlementPolicy.h"
#include "platform/hashpersistence/HVXMessageHashStore.h"
#include "platform/instances/Instances.h"
#include "platform/interfaces/SystemInterfaceProvider.h"
#include "platform/interfaces/SystemNetworkConfigurationStore.h"
#include "platform/ipc/PeerCredentialSource.h"
#include "platform/keychain/SharedCredentialStore.h"
#include "platform/managedprefs/QLManagedPreferences.h"
#include "platform/metrics/PXQMTRegistrationSink.h"
#include "platform/notify/SystemNotify.h"
#include "platform/passwords/PXPasswordManager.h"
#include "platform/prefs/SharedPreferenceStore.h"
#include "platform/push/PushHandlerPorts.h"
#include "platform/serverbag/ServerBags.h"
#include "platform/system/QLSystemMonitor.h"
#include "platform/usernotifications/QLUserNotificationCenter.h"
#include "platform/vif/SystemVirtualInterfaceFactory.h"
#include "platform/weaklink/WeakLinkRegistry.h"

namespace platform {
namespace {

// The objects that answer from the device facts: null when there are none.
template <typename T, typename... More>
std::shared_ptr<T> overDeviceFacts(More... more) {
  std::shared_ptr<DeviceFactsStore> store = DeviceFactsStore::shared();
  // Without a store the factory itself yields null, so code that asks for one of these objects has
  // to check the pointer, as the message delivery does for QLMobileNetworkManager.
  if (!store) return nullptr;
  // Each extra argument is a callable that is called only here, once the store is known to exist.
  // With none, the pack expands to nothing and T is built from the store alone.
  return std::make_shared<T>(std::move(store), more()...);
}

}  // namespace

void installPlatformFactories() {
  using hvx::Instances;
  // The template argument is the type registered, and the function picks the implementation. Here
  // they differ: CredentialStore is registered and SharedCredentialStore makes it.
  Instances::setFactory<CredentialStore>(&SharedCredentialStore::openForCurrentRoot);
  Instances::setFactory<PreferenceStore>(&SharedPreferenceStore::openForCurrentRoot);
  Instances::setFactory<EntitlementPolicy>(&EntitlementPolicy::forCurrentRoot);
  Instances::setFactory<PeerCredentialSource>(&PeerCredentialSource::production);
  Instances::setFactory<SystemNotify>(&SystemNotify::forCurrentRoot);
  Instances::setFactory<QLSystemMonitor>(&QLSystemMonitor::fromConfiguration);
  // defaultPath() is called inside the lambda, so the path is worked out when the store is made
  // and not at installation.
  Instances::setFactory<DeviceFactsStore>([] { return std::make_shared<DeviceFactsStore>(DeviceFactsStore::defaultPath()); });
  // sharedInstance is passed uncalled, so without device facts the managed preferences are not
  // asked for.
  Instances::setFactory<PXDeviceSupport>([] { return overDeviceFacts<PXDeviceSupport>(&QLManagedPreferences::sharedInstance); });
  Instances::setFactory<QLMobileNetworkManager>([] { return overDeviceFacts<QLMobileNetworkManager>(); });
  Instances::setFactory<QLCallMonitor>([] { return std::make_shared<QLCallMonitor>(); });
  Instances::setFactory<PXEntitlementSupport>([] { return overDeviceFacts<PXEntitlementSupport>(); });
  Instances::setFactory<PXNetworkSupport>([] { return overDeviceFacts<PXNetworkSupport>(); });
  Instances::setFactory<NetworkChangeNotifier>([] { return overDeviceFacts<NetworkChangeNotifier>(); });
  // The spelled-out return type makes the lambda yield a pointer to the registered type; left to
  // deduction it would be a pointer to LoggingPXQMTRegistrationSink.
  Instances::setFactory<PXQMTRegistrationSink>([]() -> std::shared_ptr<PXQMTRegistrationSink> {
    return std::make_shared<LoggingPXQMTRegistrationSink>();
  });
  Instances::setFactory<AccountService>(&AccountService::fromConfiguration);
  Instances::setFactory<ServerBags>([] { return std::make_shared<ServerBags>(); });
  Instances::setFactory<PXPasswordManager>([] { return std::make_shared<PXPasswordManager>(); });
  Instances::setFactory<hvx::PushHandlerPorts>([] { return std::make_shared<hvx::PushHandlerPorts>(); });
  Instances::setFactory<QLManagedPreferences>([] { return std::make_shared<QLManagedPreferences>(); });
  Instances::setFactory<QLUserNotificationCenter>([] { return std::make_shared<QLUserNotificationCenter>(); });
  Instances::setFactory<HVXMessageHashStore>(&HVXMessageHashStore::openForCurrentRoot);
  Instances::setFactory<hvx::WeakLinkRegistry>(&hvx::WeakLinkRegistry::withBuiltInLibraries);
  Instances::setFactory<VirtualInterfaceFactory>(&SystemVirtualInterfaceFactory::fromConfiguration);
  Instances::setFactory<InterfaceProvider>(&SystemInterfaceProvider::forCurrentRoot);
  Instances::setFactory<NetworkConfigurationStore>(&SystemNetworkConfigurationStore::forCurrentRoot);
}

}  // namespace platform
