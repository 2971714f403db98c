// The network checks a session makes before it sends or offers an invitation, the tests for
// the default paired device and the map from global-link errors to end reasons.
#include <atomic>
#include <mutex>
#include <utility>

#include "HVXAgent/accounts/api/HVXDAccountController.h"
#include "HVXAgent/sessions/session/HVXDSession.h"
#include "HVXAgent/sessions/session/SessionLog.h"
#include "HVXAgent/sessions/session/SessionOptionReads.h"
#include "HVXAgent/tunnel/api/HVXUTunController.h"
#include "platform/device/QLNetworkAvailability.h"
#include "platform/log/DGXSessionLog.h"
#include "platform/prefs/QLPreferences.h"
#include "platform/prefs/SharedPreferenceStore.h"
#include "platform/runtime/Clock.h"
#include "platform/runtime/Queue.h"
#include "platform/system/QLSystemMonitor.h"

namespace hvx::sessions {

namespace {

// The fixed-interface test mode, read once per process by the first non-legacy check.
std::mutex gSessionChecksFixedMutex;
// Set under the mutex before the preferences are looked up, so the lookup runs once even when
// neither key exists.
bool gSessionChecksFixedRead = false;
// Atomic because the availability check loads it without taking the mutex. It stays false until a
// read finds both keys.
std::atomic<bool> gSessionChecksHasFixedDestination{false};

// Safe to call repeatedly: the first caller does the lookup while holding the lock, and a caller
// arriving meanwhile waits and then returns with the result already stored. The destination key
// counts only when the interface key is present too, and only its presence matters here, not its
// value.
void sessionChecksReadFixedDestination() {
  std::lock_guard<std::mutex> lock(gSessionChecksFixedMutex);
  if (gSessionChecksFixedRead) return;
  gSessionChecksFixedRead = true;
  hvx::logDefault(kSessionLog, "Checking for fixed interface defaults...");
  if (QLGetDomainValueForKey(platform::kDaemonPreferencesDomain, "FixedInterface")) {
    gSessionChecksHasFixedDestination.store(
        QLGetDomainValueForKey(platform::kDaemonPreferencesDomain, "FixedInterfaceDestination").has_value());
  }
}

}  // namespace

// Clears the flag and the result under the same lock as the reader, so the next check of a
// non-legacy session looks the preferences up again.
void HVXDSession::resetFixedDestinationForTesting() {
  std::lock_guard<std::mutex> lock(gSessionChecksFixedMutex);
  gSessionChecksFixedRead = false;
  gSessionChecksHasFixedDestination.store(false);
}

// The error code is the index into the table: 6 gives 13, 11 gives 21 and 14, the last entry,
// gives 24. Anything outside the table gives 6.
uint32_t HVXDSession::globalLinkErrorToSessionEndReason(int64_t errorCode) {
  static constexpr uint32_t kReasons[] = {0, 24, 24, 24, 24, 24, 13, 26, 27, 28, 25, 21, 24, 24, 24};
  // The unsigned cast lets one comparison cover both ends of the range: -1 becomes a huge number,
  // fails the bound and falls through to 6.
  const uint64_t code = static_cast<uint64_t>(errorCode);
  if (code < sizeof kReasons / sizeof kReasons[0]) return kReasons[code];
  return 6;
}

// The answer depends on this session's account and service as well as the destination. Without an
// account controller it is false.
bool HVXDSession::_destinationIsDefaultPairedDevice(const std::string& destination) const {
  std::shared_ptr<::HVXDAccountController> registry = ::HVXDAccountController::sharedInstance();
  return registry && registry->isDefaultPairedDeviceFromIDAccountUniqueIDServiceName(destination, accountID_,
                                                                                      serviceName_);
}

// Only the last entry of the destination list is tested. An empty list has to be caught first,
// because back() on an empty container is undefined.
bool HVXDSession::isWithDefaultPairedDevice() const {
  if (destinations_.empty()) return false;
  return _destinationIsDefaultPairedDevice(destinations_.back());
}

// Builds the parameters of the check without starting it. When bypass is set, the other fields
// keep their defaults and the caller must not use them.
HVXDSession::AvailabilityRequest HVXDSession::_availabilityRequest() {
  AvailabilityRequest request;
  hvx::logDefault(kSessionLog, "Starting outgoing network availability check for session %@", uniqueID_);
  // A legacy session never triggers the preference read itself, but it does see the result once
  // another session has caused the read.
  if (!gSessionChecksHasFixedDestination.load() && !isLegacy_) sessionChecksReadFixedDestination();
  const bool hasFixedDestination = gSessionChecksHasFixedDestination.load();
  const bool withPairedDevice = isWithDefaultPairedDevice();
  // The paired device excuses only the receiving side. An initiator calling its paired device
  // still runs the check unless a fixed destination is set.
  if (hasFixedDestination || (withPairedDevice && !isInitiator_)) {
    hvx::logDefault(kSessionLog, "Bypassing network availability check for session %@", uniqueID_);
    hvx::logDefault(kSessionLog, "hasFixedDestination: %@, isFromDefaultPairedDevice: %@",
                    sessionYesNo(hasFixedDestination), sessionYesNo(withPairedDevice));
    request.bypass = true;
    return request;
  }
  // The options end up as 5 for a receiver, 0 for an initiator with cellular and 2 for an
  // initiator without it. A receiver without cellular keeps 5.
  request.options = isInitiator_ ? 0 : 5;
  if (!disallowWifiInterface_) {
    hvx::logDefault(kSessionLog, "Network availability check: including WiFi availability");
    request.flags |= QLNetworkAvailability::kWiFiFlag;
  }
  const bool cellular = enableTrexa_ && !disallowCellularInterface_;
  if (cellular) {
    hvx::logDefault(kSessionLog, "Network availability check: including cellular availability");
    request.flags |= QLNetworkAvailability::kCellularFlag;
  } else if (isInitiator_) {
    request.options += 2;
  }
  // The WiFi wait is shorter when cellular can serve instead: 7 against 30 seconds for an
  // initiator, 2 against 15 for a receiver. The overall timeout depends on the role alone.
  if (isInitiator_) {
    request.wifiTimeout = cellular ? 7 : 30;
    request.timeout = 60;
  } else {
    request.wifiTimeout = cellular ? 2 : 15;
    request.timeout = 30;
  }
  std::shared_ptr<QLSystemMonitor> monitor = QLSystemMonitor::sharedInstance();
  if (monitor && monitor->isScreenLit()) {
    const double sinceLit = platform::Clock::now() - monitor->dateScreenLightLastChanged().secondsSince2001;
    hvx::logDefault(kSessionLog, "Time since lights on: %f", sinceLit);
    // Time the screen has already been lit is taken off the WiFi wait, never below zero: with a
    // wait of 7, lit for 3 seconds leaves 4 and lit for 10 leaves 0. A zero or negative age, as
    // after a clock change, leaves the wait alone. The overall timeout isn't shortened.
    if (sinceLit > 0) request.wifiTimeout = sinceLit < request.wifiTimeout ? request.wifiTimeout - sinceLit : 0;
  }
  return request;
}

// On a bypass the completion runs before this method returns, and the completed flag and
// availability flags stay as they were. Otherwise it runs when the checker reports, so callers
// must cope with both.
void HVXDSession::runNetworkAvailabilityCheckWithCompletionBlock(Completion completion) {
  platform::assertMainQueue();
  const AvailabilityRequest request = _availabilityRequest();
  if (request.bypass) {
    if (completion) completion(true);
    return;
  }
  hvx::logDefault(kSessionLog,
                  "Starting availability check with network timeout: %fs   wifi timeout: %fs   flags: %lu   options: %lu",
                  request.timeout, request.wifiTimeout, request.flags, request.options);
  // The completion block holds the session strongly, so the session is still there when the result
  // is stored in it.
  std::shared_ptr<HVXDSession> self = shared_from_this();
  std::shared_ptr<QLNetworkAvailability> checker =
      QLNetworkAvailability::initWithFlagsOptionsTimeoutWifiTimeoutCompletionBlock(
          request.flags, request.options, request.timeout, request.wifiTimeout,
          [self, completion = std::move(completion)](uint64_t available) {
            // Both members are stored before the completion runs, so the completion can already
            // read them from the session.
            self->hasCompletedNetworkAvailabilityCheck_ = true;
            self->networkAvailabilityFlags_ = available;
            if (completion) completion(available != 0);
          });
  checker->start();
}

// The cases that need no check answer true at once. The others create local connection data, keep
// it, and then have the tunnel controller process the remote data; the first failure answers
// false.
void HVXDSession::runConnectivityCheckWithCompletionBlock(Completion completion) {
  platform::assertMainQueue();
  if (isWithDefaultPairedDevice() || isLegacy_) {
    if (completion) completion(true);
    return;
  }
  if (enableTrexa_) {
    hvx::logDefault(kSessionLog, "Trexa is enabled, skip connection check.");
    if (completion) completion(true);
    return;
  }
  std::shared_ptr<::HVXUTunController> tunnel = ::HVXUTunController::sharedInstance();
  if (!tunnel) {
    hvx::logWarning(kSessionLog, "Failed creating local data, bailing...");
    if (completion) completion(false);
    return;
  }
  // The tunnel controller answers on its own thread; every step after it runs on the main queue.
  auto onMain = [](std::function<void()> step) { platform::Queue::main().async(std::move(step)); };
  std::shared_ptr<HVXDSession> self = shared_from_this();
  tunnel->createConnectionDataForDeviceLocalPartyIDDataReadyHandler(
      uniqueID_, participantID_,
      [self, completion, onMain](const std::optional<hvx::Data>& data, const std::optional<HVXError>& error) {
        // The data and error arrive as references, so they are copied into the block, which may
        // run after the handler has returned.
        onMain([self, completion, onMain, data, error] {
          // Data that comes together with an error counts as a failure and isn't stored.
          if (!data || error) {
            hvx::logWarning(kSessionLog, "Failed creating local data, bailing...");
            if (completion) completion(false);
            return;
          }
          // Stored before the remote data is processed, so the local blob stays in the session
          // even if that later step fails.
          self->localBlob_ = data;
          std::shared_ptr<::HVXUTunController> controller = ::HVXUTunController::sharedInstance();
          if (!controller) {
            if (completion) completion(false);
            return;
          }
          // A session without a remote blob passes empty data here; the step isn't skipped, and
          // its error alone decides the result.
          controller->processRemoteConnectionDataForDeviceRemoteConnectionDataCompletionHandler(
              self->uniqueID_, self->remoteBlob_.value_or(hvx::Data()),
              [completion, onMain](const std::optional<HVXError>& processError) {
                onMain([completion, processError] {
                  hvx::logDefault(kSessionLog, "Finished connectivity check with error %@",
                                  processError ? processError->description() : std::string("(null)"));
                  if (completion) completion(!processError);
                });
              });
        });
      });
}

}  // namespace hvx::sessions
