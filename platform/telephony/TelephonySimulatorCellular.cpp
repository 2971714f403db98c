// The simulator's cellular data path: answers from conf/telephony.plist, records filters, drops
// and quality reports, and posts the data-status notification when a test or hvxctl changes it.
#include <algorithm>
#include <mutex>
#include <utility>

#include "platform/runtime/Queue.h"
#include "platform/telephony/TelephonyNames.h"
#include "platform/telephony/TelephonySimulator.h"

namespace platform {

// Operations count as present unless the configuration lists their name as missing, so an empty
// list offers them all. The connection plays no part in this answer.
bool TelephonySimulator::hasCellularOperation(TelephonyCellularOperation operation) const {
  std::lock_guard lock(cellularMutex_);
  const std::vector<std::string>& missing = configuration_.missingDataOperations;
  return std::find(missing.begin(), missing.end(), telephonyCellularOperationName(operation)) == missing.end();
}

TelephonyError TelephonySimulator::copyDataInterfaceName(const std::shared_ptr<TelephonyConnection>& connection,
                                                         const std::string& serviceType,
                                                         std::optional<std::string>* name) {
  // The lock is held across isCurrent, which is fine because that reads only the atomic generation
  // and never takes this mutex. The same pattern repeats in the operations below.
  std::lock_guard lock(cellularMutex_);
  if (!isCurrent(connection)) return {kTelephonyErrorDomainUnreachable, kTelephonyErrorCodeNoDaemon};
  // A service type other than internet data still succeeds but yields no name, so callers must
  // check the name as well as the error. A null output pointer is tolerated.
  if (name) *name = serviceType == kTelephonyInternetDataService ? configuration_.dataInterface : std::nullopt;
  return {};
}

TelephonyError TelephonySimulator::copyRadioTechnology(const std::shared_ptr<TelephonyConnection>& connection,
                                                       std::optional<std::string>* technology) {
  std::lock_guard lock(cellularMutex_);
  if (!isCurrent(connection)) return {kTelephonyErrorDomainUnreachable, kTelephonyErrorCodeNoDaemon};
  // An unset technology is passed on as an empty optional with a successful result, which differs
  // from the error for a stale connection, where the output is left untouched.
  if (technology) *technology = configuration_.radioTechnology;
  return {};
}

// Takes no connection, so it keeps answering after a daemon restart. Attached and active are fixed
// at 1; only the indicator varies, and its key is absent when none is configured. The result is
// never empty, which setCellularData relies on when it dereferences it.
std::optional<hvx::ValueDictionary> TelephonySimulator::copyDataStatus() {
  std::lock_guard lock(cellularMutex_);
  hvx::ValueDictionary status;
  status.set(std::string(kTelephonyDataAttachedKey), hvx::Value(int64_t{1}));
  status.set(std::string(kTelephonyDataActiveKey), hvx::Value(int64_t{1}));
  status.set(std::string(kTelephonyDataContextIDKey), hvx::Value(int64_t{0}));
  if (configuration_.dataIndicator) {
    status.set(std::string(kTelephonyDataIndicatorKey), hvx::Value(*configuration_.dataIndicator));
  }
  return status;
}

TelephonyError TelephonySimulator::copyCurrentMTU(const std::shared_ptr<TelephonyConnection>& connection,
                                                  uint32_t* mtu) {
  std::lock_guard lock(cellularMutex_);
  if (!isCurrent(connection)) return {kTelephonyErrorDomainUnreachable, kTelephonyErrorCodeNoDaemon};
  if (mtu) *mtu = configuration_.mtu;
  return {};
}

// The notification name is ignored and one counter covers all registrations. Two registrations
// followed by one removal leave 1, so data-status changes are still posted.
TelephonyError TelephonySimulator::registerForNotification(const std::shared_ptr<TelephonyConnection>& connection,
                                                           const std::string&) {
  std::lock_guard lock(cellularMutex_);
  if (!isCurrent(connection)) return {kTelephonyErrorDomainUnreachable, kTelephonyErrorCodeNoDaemon};
  ++cellular_.registrations;
  return {};
}

TelephonyError TelephonySimulator::unregisterForNotification(const std::shared_ptr<TelephonyConnection>& connection,
                                                             const std::string&) {
  std::lock_guard lock(cellularMutex_);
  if (!isCurrent(connection)) return {kTelephonyErrorDomainUnreachable, kTelephonyErrorCodeNoDaemon};
  // The counter is unsigned, so an unmatched removal at 0 would wrap to a huge value and make
  // setCellularData believe someone is registered.
  if (cellular_.registrations > 0) --cellular_.registrations;
  return {};
}

TelephonyError TelephonySimulator::setPacketNotificationFilter(const std::shared_ptr<TelephonyConnection>& connection,
                                                               const hvx::ValueDictionary& filter, bool enable) {
  std::lock_guard lock(cellularMutex_);
  if (!isCurrent(connection)) return {kTelephonyErrorDomainUnreachable, kTelephonyErrorCodeNoDaemon};
  // Enabling replaces the previous filter and counts the install. Disabling clears it whatever
  // filter is passed and leaves the count alone, so a record can show installs with no filter in
  // place.
  if (enable) {
    cellular_.filter = filter;
    ++cellular_.filterInstalls;
  } else {
    cellular_.filter.reset();
  }
  return {};
}

TelephonyError TelephonySimulator::dropIPPackets(const std::shared_ptr<TelephonyConnection>& connection,
                                                 const std::vector<hvx::ValueDictionary>& packets) {
  std::lock_guard lock(cellularMutex_);
  if (!isCurrent(connection)) return {kTelephonyErrorDomainUnreachable, kTelephonyErrorCodeNoDaemon};
  // Each call adds one entry holding its whole packet list, even an empty one, so the number of
  // entries equals the number of accepted calls.
  cellular_.drops.push_back(packets);
  return {};
}

TelephonyError TelephonySimulator::updateProtocolQualityOfService(const std::shared_ptr<TelephonyConnection>& connection,
                                                                  bool isGood, int64_t family) {
  std::lock_guard lock(cellularMutex_);
  if (!isCurrent(connection)) return {kTelephonyErrorDomainUnreachable, kTelephonyErrorCodeNoDaemon};
  cellular_.qualityReports.emplace_back(isGood, family);
  return {};
}

void TelephonySimulator::setCellularData(std::optional<std::string> technology, std::optional<std::string> indicator) {
  Queue::main().assertCurrent();
  // Copied out under the lock so the decision to post can be made after releasing it. The inner
  // scope matters: copyDataStatus locks the same non-recursive mutex, and calling it with the lock
  // held would deadlock.
  bool registered = false;
  {
    std::lock_guard lock(cellularMutex_);
    configuration_.radioTechnology = std::move(technology);
    configuration_.dataIndicator = std::move(indicator);
    registered = cellular_.registrations > 0;
  }
  // The new values are kept even when nobody is registered; later copy calls return them.
  if (!registered) return;
  std::optional<hvx::ValueDictionary> status = copyDataStatus();
  postReport(std::string(kTelephonyDataStatusChangedNotification), *status);
}

// Posts nothing; callers see the new value on their next copyCurrentMTU.
void TelephonySimulator::setCellularMTU(uint32_t mtu) {
  std::lock_guard lock(cellularMutex_);
  configuration_.mtu = mtu;
}

// Returns a copy made under the lock, so the caller can inspect it freely while other threads go
// on recording.
TelephonySimulator::CellularRecord TelephonySimulator::cellularRecord() const {
  std::lock_guard lock(cellularMutex_);
  return cellular_;
}

}  // namespace platform
