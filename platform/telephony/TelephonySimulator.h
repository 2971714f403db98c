#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/notifications/NotificationCenter.h"
#include "platform/telephony/CarrierSigner.h"
#include "platform/telephony/TelephonyConfiguration.h"
#include "platform/telephony/TelephonyService.h"

namespace platform {

// The telephony service of this host: a simulator of the telephony daemon that a person (hvxctl,
// with the daemon's test hooks on) or a test scripts. It answers a phone-number-registration
// request as its answer mode says; an accepted request asks the carrier (CarrierSigner) for the
// signature of the subscriber's number and the request's push token, then posts "finished" and,
// ReplyDelay seconds later, the reply with the number and the signature. A restart makes every
// connection stale (calls on it answer domain 2) and posts the system-wide ready notification.
// Configuration, answers and dictionaries: docs/formats.md, "Telephony simulator". Main queue.
class TelephonySimulator final : public TelephonyService, public std::enable_shared_from_this<TelephonySimulator> {
 public:
  struct Options {
    TelephonyConfiguration configuration;
    // The carrier; null: the carrier endpoint of the configuration (makeCarrierEndpointSigner).
    std::shared_ptr<CarrierSigner> carrier;
    // Posts the system-wide ready notification; null: SystemNotify::shared().
    std::function<void(const std::string& name)> postReady;
    // The number when the configuration names none; null: the device facts' telephoneNumber.
    std::function<std::optional<std::string>()> deviceNumber;
  };

  static std::shared_ptr<TelephonySimulator> create(Options options);
  // The program's factory: the simulator of conf/telephony.plist (a refused file or entry is
  // logged and the defaults kept). Any thread.
  static std::shared_ptr<TelephonySimulator> fromConfiguration();

  // ---- TelephonyService ----
  bool hasNotificationCenter() const override;
  uint64_t addObserver(const std::string& name, Observer observer) override;
  void removeObserver(uint64_t token) override;
  std::shared_ptr<TelephonyConnection> createServerConnection(const std::string& context) override;
  TelephonyError phoneNumberRegistrationRequest(const std::shared_ptr<TelephonyConnection>& connection,
                                                const hvx::ValueDictionary& request) override;
  TelephonySignal signalStrength(const std::shared_ptr<TelephonyConnection>& connection) override;
  std::optional<std::string> responseStatusKey() const override;
  std::optional<std::string> responseStatusSuccessValue() const override;
  std::optional<std::string> phoneNumber() const override;
  bool hasCellularOperation(TelephonyCellularOperation operation) const override;
  TelephonyError copyDataInterfaceName(const std::shared_ptr<TelephonyConnection>& connection,
                                       const std::string& serviceType, std::optional<std::string>* name) override;
  TelephonyError copyRadioTechnology(const std::shared_ptr<TelephonyConnection>& connection,
                                     std::optional<std::string>* technology) override;
  std::optional<hvx::ValueDictionary> copyDataStatus() override;
  TelephonyError copyCurrentMTU(const std::shared_ptr<TelephonyConnection>& connection, uint32_t* mtu) override;
  TelephonyError registerForNotification(const std::shared_ptr<TelephonyConnection>& connection,
                                         const std::string& name) override;
  TelephonyError unregisterForNotification(const std::shared_ptr<TelephonyConnection>& connection,
                                           const std::string& name) override;
  TelephonyError setPacketNotificationFilter(const std::shared_ptr<TelephonyConnection>& connection,
                                             const hvx::ValueDictionary& filter, bool enable) override;
  TelephonyError dropIPPackets(const std::shared_ptr<TelephonyConnection>& connection,
                               const std::vector<hvx::ValueDictionary>& packets) override;
  TelephonyError updateProtocolQualityOfService(const std::shared_ptr<TelephonyConnection>& connection, bool isGood,
                                                int64_t family) override;

  // ---- scripting (main queue) ----
  void setAnswer(TelephonyAnswer answer) { configuration_.answer = answer; }
  TelephonyAnswer answer() const { return configuration_.answer; }
  // 0 (no signal) to 5; other values are clamped.
  void setSignalGrade(int64_t grade);
  int64_t signalGrade() const { return configuration_.signalGrade; }
  // The daemon restarts: connections made so far go stale, then the ready notification is posted.
  void restartDaemon();
  // The SIM's number changes (none: no number); posts the phone-number-changed notification
  // while the foundation's change notifications are on (HVXSetPhoneNumberChangeNotificationEnabled).
  void changePhoneNumber(std::optional<std::string> number);
  // Posts a report on the telephony notification centre as the daemon would.
  void postReport(const std::string& name, const hvx::ValueDictionary& info);

  // The cellular data path changes (none: no indicator); while a connection is registered for
  // it, posts the data-status notification with attached and active 1. Main queue.
  void setCellularData(std::optional<std::string> technology, std::optional<std::string> indicator);
  void setCellularMTU(uint32_t mtu);
  // What the cellular operations were given: the installed filter (none), every drop request and
  // every quality report {"good", "family"}, in order.
  struct CellularRecord {
    std::optional<hvx::ValueDictionary> filter;
    uint64_t filterInstalls = 0;
    std::vector<std::vector<hvx::ValueDictionary>> drops;
    std::vector<std::pair<bool, int64_t>> qualityReports;
    uint64_t registrations = 0;
  };
  CellularRecord cellularRecord() const;

  // What hvxctl shows: "phone-number" (truncated), "carrier", "answer", "signal-grade",
  // "daemon-starts", "connections", "requests", "last-attempt-count", "last-outcome",
  // "response-status", "notification-center".
  hvx::ValueDictionary state() const;
  uint64_t requestCount() const { return requests_; }
  uint64_t daemonGeneration() const { return generation_.load(); }
  const std::string& lastOutcome() const { return lastOutcome_; }

 private:
  explicit TelephonySimulator(Options options);
  bool isCurrent(const std::shared_ptr<TelephonyConnection>& connection) const;
  void carrierAnswered(TelephonyAnswer mode, const std::string& number, CarrierSigner::Answer answer);
  void postReply(TelephonyAnswer mode, const std::string& number, const hvx::Data& signature);

  TelephonyConfiguration configuration_;
  // The cellular data state: the operations run on any thread.
  mutable std::mutex cellularMutex_;
  CellularRecord cellular_;
  std::shared_ptr<CarrierSigner> carrier_;
  std::function<void(const std::string&)> postReady_;
  std::function<std::optional<std::string>()> deviceNumber_;
  std::optional<std::string> changedNumber_;
  bool numberChanged_ = false;
  NotificationCenter center_;
  std::map<uint64_t, NotificationObserverToken> observers_;
  uint64_t nextObserver_ = 1;
  // Read by the cellular operations on any thread.
  std::atomic<uint64_t> generation_{1};
  std::atomic<uint64_t> connections_{0};
  uint64_t requests_ = 0;
  std::optional<int64_t> lastAttemptCount_;
  std::string lastOutcome_ = "none";
};

}  // namespace platform
