/*
 * Builds the tunnel controller, loads its settings and guards access to its device records.
 * Creation starts the transport thread, makes the object, then creates and starts the link manager
 * on that thread before the settings are read. Records and settings belong to the transport
 * thread, so a reload from another queue is posted there, and the record lookups assert it. The
 * version cache is the exception: it has a lock and can be read from any thread.
 */
#include "HVXAgent/tunnel/UTunController.h"

#include "HVXAgent/tunnel/control/HVXUTunControlChannel.h"

#include <utility>

#include "platform/device/PXDeviceSupport.h"
#include "platform/foundation/HVXMonotonicTime.h"
#include "platform/instances/Instances.h"
#include "platform/log/QLLog.h"
#include "platform/prefs/QLPreferences.h"
#include "platform/runtime/TransportThread.h"

namespace hvx::tunnel {
namespace {

constexpr hvx::LogHandle kUTunControllerLog = OSLogHandleForTransportCategory("UTun");
constexpr int32_t kUTunDeviceTableCapacity = 32;

// Counts as not internal when there is no device object to ask.
bool deviceFactsSayInternalInstall() {
  std::shared_ptr<PXDeviceSupport> device = PXDeviceSupport::sharedInstance();
  return device && device->isInternalInstall();
}

}  // namespace

// Fills in each of these four members that the caller left empty. Later code relies on it and
// calls isInternalInstall and reads faults without a null check.
UTunController::UTunController(UTunControllerDependencies dependencies) : dependencies_(std::move(dependencies)) {
  if (!dependencies_.interfaces) dependencies_.interfaces = hvx::Instances::sharedInstance<platform::VirtualInterfaceFactory>();
  if (!dependencies_.makeLinkManager) dependencies_.makeLinkManager = &HVXLinkManager::initWithDelegate;
  if (!dependencies_.isInternalInstall) dependencies_.isInternalInstall = &deviceFactsSayInternalInstall;
  if (!dependencies_.faults) dependencies_.faults = std::make_shared<const UTunControllerFaults>();
}

std::shared_ptr<UTunController> UTunController::create(UTunControllerDependencies dependencies) {
  if (!HVXTransportThreadInit()) {
    QLWarn(kUTunControllerLog, "TransportThread initialization failed");
    return nullptr;
  }
  // The constructor is private, which rules out std::make_shared. The shared pointer must exist
  // before weak pointers to the controller can be handed out.
  std::shared_ptr<UTunController> controller(new UTunController(std::move(dependencies)));
  HVXUTunTimingLogger::setShared(std::make_shared<HVXUTunTimingLogger>());
  SimpleStringToObjectTable_Init(&controller->deviceConnectionInfoTableByCbuuid_, kUTunDeviceTableCapacity);
  // Weak, because the controller owns the link manager; a strong delegate would make a cycle and
  // neither would be destroyed.
  const std::weak_ptr<HVXLinkDelegate> delegate = std::static_pointer_cast<HVXLinkDelegate>(controller);
  HVXTransportThreadAddSyncBlock([&controller, delegate](bool cancelled) {
    // A cancelled block leaves a controller without a link manager and with default settings,
    // which is why other methods test linkManager_ before using it.
    if (cancelled) return;
    controller->linkManager_ = controller->dependencies_.makeLinkManager(delegate);
    if (controller->linkManager_) controller->linkManager_->start();
    // On the thread that reads the settings from now on: the link manager's first events may
    // already be on their way.
    controller->reloadSettingsNow();
  });
  return controller;
}

UTunController::~UTunController() {
  // The records go with the table: each one's teardown stops its watch and removes its interface.
  SimpleStringToObjectTable_Free(&deviceConnectionInfoTableByCbuuid_);
}

void UTunController::reloadSettingsNow() {
  platform::transportQueue().assertCurrent();
  const bool internal = dependencies_.isInternalInstall();
  // The settings in force go in as an argument and are replaced by the result, so reading and
  // replacing happen in one step on the owning thread.
  settings_ = readUTunControllerSettings(QLCopyDomainValues(kUTunSettingsDomain), settings_, internal);
  QLLog(kUTunControllerLog, "%@", utunSettingsSummaryLine(settings_, internal));
  const uint32_t maxPending = settings_.vifMaxPendingPackets;
  const bool channelEncryptionDisabled = settings_.controlChannelEncryptionDisabled;
  SimpleStringToObjectTable_Enumerate(
      &deviceConnectionInfoTableByCbuuid_,
      [maxPending, channelEncryptionDisabled](const std::string&, const std::shared_ptr<void>& object, bool*, bool*) {
        auto* record = static_cast<HVXDeviceConnectionInfo*>(object.get());
        // Channels and interfaces hold their own copies of these two values, so existing ones have
        // to be told; a new value in settings_ alone would not reach them.
        if (record->controlChannel) record->controlChannel->disableEncryption = channelEncryptionDisabled;
        if (record->vifRef) record->vifRef->setMaxPendingPackets(maxPending);
      });
}

void UTunController::reloadSettings() {
  const std::weak_ptr<UTunController> weak = weak_from_this();
  // The weak pointer lets a controller destroyed before the block runs simply drop the reload.
  HVXTransportThreadAddBlock([weak](bool cancelled) {
    if (cancelled) return;
    std::shared_ptr<UTunController> controller = weak.lock();
    if (!controller) return;
    controller->reloadSettingsNow();
    // Runs after the reload, so the test hook sees the new settings.
    controller->runCustomTest(QLGetDomainIntForKey(kUTunSettingsDomain, "customTest"));
  });
}

std::optional<std::string> UTunController::controlChannelVersionForCbuuid(const std::string& cbuuid) {
  std::lock_guard<std::mutex> lock(controlChannelVersionCacheLock_);
  auto found = controlChannelVersionCache_.find(cbuuid);
  if (found == controlChannelVersionCache_.end()) return std::nullopt;
  // Returns a copy, made while the lock is held, so the caller's string is unaffected by a later
  // Hello.
  return found->second;
}

HVXDeviceConnectionInfo* UTunController::deviceConnectionInfoForCbuuid(const std::string& cbuuid) const {
  // The table is the transport thread's: every reader of a record passes here.
  platform::transportQueue().assertCurrent();
  // The table keeps ownership. The pointer is good until the record is removed, so blocks that run
  // later look it up again instead of keeping it.
  return SimpleStringToObjectTable_ObjectForKeyAs<HVXDeviceConnectionInfo>(&deviceConnectionInfoTableByCbuuid_,
                                                                           cbuuid);
}

void UTunController::removeDeviceConnectionInfoForCbuuid(const std::string& cbuuid) {
  platform::transportQueue().assertCurrent();
  // If the table held the last reference, the record is destroyed here, and pointers or references
  // to it must not be used afterwards.
  SimpleStringToObjectTable_RemoveObjectForKey(&deviceConnectionInfoTableByCbuuid_, cbuuid);
}

}  // namespace hvx::tunnel
