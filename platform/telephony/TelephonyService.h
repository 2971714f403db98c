#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/instances/SharedInstance.h"
#include "platform/value/ValueDictionary.h"

namespace platform {

// The error pair every call answers with: domain 0 means done (TelephonyNames.h).
struct TelephonyError {
  int64_t domain = 0;
  int64_t code = 0;
  friend bool operator==(const TelephonyError&, const TelephonyError&) = default;
};

// The radio's signal as the service reports it; the grade (0 none to 5) is what callers test.
struct TelephonySignal {
  TelephonyError error;
  int64_t raw = 0;
  int64_t strength = 0;
  int64_t grade = 0;
};

// A server connection to the telephony daemon. It stays usable until that daemon restarts;
// calls on it then answer domain 2 until a new one is made.
class TelephonyConnection {
 public:
  TelephonyConnection(uint64_t generation, std::string context)
      : generation_(generation), context_(std::move(context)) {}
  uint64_t generation() const { return generation_; }
  const std::string& context() const { return context_; }

 private:
  const uint64_t generation_;
  const std::string context_;
};

// The cellular data operations of the service; each may be missing (as when a framework symbol
// is absent), and a caller then skips the step that needs it.
enum class TelephonyCellularOperation {
  dataInterfaceName,
  radioTechnology,
  dataStatus,
  currentMTU,
  notificationRegistration,
  packetNotificationFilter,
  dropIPPackets,
  protocolQualityOfService,
};

// The device's telephony service, by role: its notification centre, server connections, the
// phone-number-registration request and the signal query. Every call and every observer
// callback runs on the main queue; observers are called inline when the service posts there
// ("immediate delivery").
class TelephonyService : public hvx::SharedInstance<TelephonyService> {
 public:
  using Observer = std::function<void(const std::string& name, const hvx::ValueDictionary& info)>;

  virtual ~TelephonyService() = default;

  // Whether the service has a notification centre; without one no observer can be added.
  virtual bool hasNotificationCenter() const = 0;
  // Calls `observer` for each post of `name`. Success: a token (never 0). Failure: 0 without a
  // notification centre or for an empty observer.
  virtual uint64_t addObserver(const std::string& name, Observer observer) = 0;
  // Stops the observer; unknown tokens (0 included) are ignored.
  virtual void removeObserver(uint64_t token) = 0;

  // A new connection for `context` (who asks); null when the daemon cannot be reached.
  virtual std::shared_ptr<TelephonyConnection> createServerConnection(const std::string& context) = 0;

  // Hands the daemon a phone-number-registration request {kTelephonyRegistrationTokenKey: data,
  // kTelephonyAttemptCountKey: integer}. Answers at once: domain 0 accepted (the reports follow
  // as notifications), 2 the daemon was unreachable (also for a null or outdated connection),
  // 1 refused (code 45: no more identification requests; 22: a malformed request).
  virtual TelephonyError phoneNumberRegistrationRequest(const std::shared_ptr<TelephonyConnection>& connection,
                                                        const hvx::ValueDictionary& request) = 0;

  // The current signal; domain 2 for a null or outdated connection.
  virtual TelephonySignal signalStrength(const std::shared_ptr<TelephonyConnection>& connection) = 0;

  // The response status key and its success value, where this service defines them (each may be
  // missing, as when a framework symbol is absent).
  virtual std::optional<std::string> responseStatusKey() const = 0;
  virtual std::optional<std::string> responseStatusSuccessValue() const = 0;

  // The subscriber's phone number as the SIM knows it; none without one.
  virtual std::optional<std::string> phoneNumber() const = 0;

  // ---- cellular data (any thread); a service without them has none of the operations ----
  virtual bool hasCellularOperation(TelephonyCellularOperation) const { return false; }
  // The interface of a data service type (kTelephonyInternetDataService); none when there is none.
  virtual TelephonyError copyDataInterfaceName(const std::shared_ptr<TelephonyConnection>&, const std::string&,
                                               std::optional<std::string>*) {
    return missingCellularOperation();
  }
  // The radio technology text (kTelephonyTechnology...); none when unknown.
  virtual TelephonyError copyRadioTechnology(const std::shared_ptr<TelephonyConnection>&,
                                             std::optional<std::string>*) {
    return missingCellularOperation();
  }
  // {kTelephonyDataAttachedKey, kTelephonyDataActiveKey, kTelephonyDataContextIDKey,
  // kTelephonyDataIndicatorKey (absent when none)}.
  virtual std::optional<hvx::ValueDictionary> copyDataStatus() { return std::nullopt; }
  virtual TelephonyError copyCurrentMTU(const std::shared_ptr<TelephonyConnection>&, uint32_t*) {
    return missingCellularOperation();
  }
  // Posts of `name` (kTelephonyDataStatusChangedNotification) reach the observers only while
  // some connection is registered for it.
  virtual TelephonyError registerForNotification(const std::shared_ptr<TelephonyConnection>&, const std::string&) {
    return missingCellularOperation();
  }
  virtual TelephonyError unregisterForNotification(const std::shared_ptr<TelephonyConnection>&, const std::string&) {
    return missingCellularOperation();
  }
  // Installs (enable) or removes a filter {family key: {kTelephonyQoS... keys}}.
  virtual TelephonyError setPacketNotificationFilter(const std::shared_ptr<TelephonyConnection>&,
                                                     const hvx::ValueDictionary&, bool) {
    return missingCellularOperation();
  }
  virtual TelephonyError dropIPPackets(const std::shared_ptr<TelephonyConnection>&,
                                       const std::vector<hvx::ValueDictionary>&) {
    return missingCellularOperation();
  }
  // family: 1 IPv4, 2 IPv6.
  virtual TelephonyError updateProtocolQualityOfService(const std::shared_ptr<TelephonyConnection>&, bool, int64_t) {
    return missingCellularOperation();
  }

 protected:
  static TelephonyError missingCellularOperation() { return {2, 1}; }
};

}  // namespace platform

// The foundation's switch for the phone-number change notifications (off until a caller turns it
// on) and its refresh of the phone number; both ask the shared telephony service. Main queue.
void HVXSetPhoneNumberChangeNotificationEnabled(bool enabled);
bool HVXPhoneNumberChangeNotificationEnabled();
// The subscriber's number now (none without a telephony service or a number).
std::optional<std::string> HVXFetchPhoneNumber();
