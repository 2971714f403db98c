/*
 * Plays the telephony daemon's side of phone-number registration. A request is checked and handed
 * to the carrier signer, whose answer arrives in carrierAnswered; that posts the finished report
 * and, unless the answer mode ends the exchange there, schedules postReply for the reply report.
 * Callers therefore learn the result through observers on the notification centre, while the
 * returned error covers only refusals made up front. The answer mode is read once per request and
 * passed along the chain, and a generation counter decides which connections still reach the
 * daemon.
 */
#include "platform/telephony/TelephonySimulator.h"

#include <algorithm>
#include <atomic>
#include <utility>
#include <vector>

#include "platform/device/DeviceFactsStore.h"
#include "platform/instances/Instances.h"
#include "platform/log/QLLog.h"
#include "platform/log/TruncatedLoggingString.h"
#include "platform/notify/SystemNotify.h"
#include "platform/runtime/DispatchAfter.h"
#include "platform/runtime/Queue.h"
#include "platform/telephony/TelephonyNames.h"

namespace platform {
namespace {

constexpr hvx::LogHandle kTelephonyLog = OSLogHandleForHVXCategory("Telephony");

// One switch for the whole process rather than per simulator, off until enabled. It is atomic
// because the functions that set and read it require no particular queue.
std::atomic<bool> phoneNumberChangeNotificationsOn{false};

// Fallback source of the number when Options supplies none. It is called on each lookup, so it
// reads a fresh snapshot of the device facts every time; without a store there is simply no
// number.
std::optional<std::string> deviceFactsNumber() {
  std::shared_ptr<DeviceFactsStore> store = DeviceFactsStore::shared();
  if (!store) return std::nullopt;
  return store->snapshot()->text(DeviceText::telephoneNumber);
}

}  // namespace

// Calls new directly because the constructor is private and out of reach for std::make_shared. The
// object must be owned by a shared_ptr, since the asynchronous steps call weak_from_this() and a
// weak pointer without an owner would never lock.
std::shared_ptr<TelephonySimulator> TelephonySimulator::create(Options options) {
  return std::shared_ptr<TelephonySimulator>(new TelephonySimulator(std::move(options)));
}

std::shared_ptr<TelephonySimulator> TelephonySimulator::fromConfiguration() {
  std::vector<std::string> problems;
  Options options;
  options.configuration = TelephonyConfiguration::read(TelephonyConfiguration::defaultPath(), &problems);
  for (const std::string& problem : problems) QLWarn(kTelephonyLog, "conf/telephony.plist: %@", problem);
  return create(std::move(options));
}

// The initializers rely on declaration order: configuration_ comes before carrier_ in the class,
// so the default signer reads the URL from the member that has already taken over the moved
// options. Moving configuration_ below carrier_ would make it read an unconstructed object.
TelephonySimulator::TelephonySimulator(Options options)
    : configuration_(std::move(options.configuration)),
      carrier_(options.carrier ? std::move(options.carrier) : makeCarrierEndpointSigner(configuration_.carrierURL)),
      postReady_(std::move(options.postReady)),
      deviceNumber_(options.deviceNumber ? std::move(options.deviceNumber) : deviceFactsNumber) {
  if (!postReady_) {
    // Looks up SystemNotify at the moment of posting, not at construction; when there is none, the
    // ready notification is dropped silently.
    postReady_ = [](const std::string& name) {
      if (std::shared_ptr<SystemNotify> notify = SystemNotify::shared()) notify->post(name);
    };
  }
}

bool TelephonySimulator::hasNotificationCenter() const { return configuration_.hasNotificationCenter; }

// Returns 0 when there is no notification centre or the callback is empty. Real ids start at 1, so
// 0 always means "not registered", and passing it to removeObserver does nothing.
uint64_t TelephonySimulator::addObserver(const std::string& name, Observer observer) {
  if (!configuration_.hasNotificationCenter || !observer) return 0;
  NotificationObserverToken token = center_.addObserver(
      name, {}, std::nullopt,
      [observer = std::move(observer)](const Notification& note) { observer(note.name, note.userInfo); });
  const uint64_t id = nextObserver_++;
  observers_.emplace(id, token);
  return id;
}

void TelephonySimulator::removeObserver(uint64_t token) {
  auto found = observers_.find(token);
  if (found == observers_.end()) return;
  center_.removeObserver(found->second);
  observers_.erase(found);
}

// Stamps the connection with the current generation, which isCurrent later compares. The counter
// records connections made, not those still alive.
std::shared_ptr<TelephonyConnection> TelephonySimulator::createServerConnection(const std::string& context) {
  ++connections_;
  return std::make_shared<TelephonyConnection>(generation_.load(), context);
}

// A null connection counts as stale, so callers need no separate null check before using it.
bool TelephonySimulator::isCurrent(const std::shared_ptr<TelephonyConnection>& connection) const {
  return connection && connection->generation() == generation_;
}

// Checks run in a fixed order: reachability, then the stop mode, then the shape of the request. A
// malformed request on a stale connection is thus reported as unreachable, not as a bad request.
// An empty error means accepted, even if delivery fails afterwards.
TelephonyError TelephonySimulator::phoneNumberRegistrationRequest(const std::shared_ptr<TelephonyConnection>& connection,
                                                                  const hvx::ValueDictionary& request) {
  Queue::main().assertCurrent();
  const hvx::Value all(request);
  std::optional<hvx::Data> token = all.get<hvx::Data>(kTelephonyRegistrationTokenKey);
  // Stored before any check, so state() shows the attempt count of refused requests too, and
  // "none" when the latest request carried no count.
  lastAttemptCount_ = all.get<int64_t>(kTelephonyAttemptCountKey);
  // Copied so that a setAnswer call made while the carrier is working changes only later requests,
  // not this one.
  const TelephonyAnswer mode = configuration_.answer;
  if (!isCurrent(connection) || mode == TelephonyAnswer::unreachable) {
    lastOutcome_ = "refused: daemon unreachable";
    return {kTelephonyErrorDomainUnreachable, kTelephonyErrorCodeNoDaemon};
  }
  if (mode == TelephonyAnswer::stop) {
    lastOutcome_ = "refused: stop";
    return {kTelephonyErrorDomainService, kTelephonyErrorCodeStopIdentification};
  }
  if (!token || token->empty() || !lastAttemptCount_) {
    lastOutcome_ = "refused: malformed request";
    return {kTelephonyErrorDomainService, kTelephonyErrorCodeBadRequest};
  }
  // Counts accepted requests only; every refusal has returned by now.
  ++requests_;
  lastOutcome_ = "accepted";
  std::optional<std::string> number = phoneNumber();
  if (!number) {
    QLWarn(kTelephonyLog, "Telephony simulator: no phone number, the identification SMS is not delivered");
    // With no number the carrier is not asked. The failure takes the same path as a missing
    // signature, so observers get a finished report with result false, posted before this call
    // returns.
    carrierAnswered(mode, {}, CarrierSigner::Answer{std::nullopt, "no phone number"});
    return {};
  }
  // The callback holds a weak pointer, so a slow carrier does not keep the simulator alive and an
  // answer after its destruction is ignored. The signer must call back on the main queue, because
  // carrierAnswered ends in postReport, which asserts it.
  std::weak_ptr<TelephonySimulator> weak = weak_from_this();
  carrier_->sign(*number, *token, [weak, mode, number = *number](CarrierSigner::Answer answer) {
    if (auto simulator = weak.lock()) simulator->carrierAnswered(mode, number, std::move(answer));
  });
  return {};
}

void TelephonySimulator::carrierAnswered(TelephonyAnswer mode, const std::string& number,
                                         CarrierSigner::Answer answer) {
  // In deliveryFailed mode the carrier has still been asked, but its signature is discarded. Only
  // a truly missing signature is logged, since the scripted failure is expected.
  if (!answer.signature || mode == TelephonyAnswer::deliveryFailed) {
    if (!answer.signature) QLWarn(kTelephonyLog, "Telephony simulator: the carrier gave no signature: %@", answer.failure);
    lastOutcome_ = "delivery failed";
    postReport(std::string(kTelephonyRegistrationRequestFinishedNotification),
               hvx::ValueDictionary{{std::string(kTelephonyResultKey), hvx::Value(false)}});
    return;
  }
  lastOutcome_ = "delivered";
  hvx::ValueDictionary finished{{std::string(kTelephonyResultKey), hvx::Value(true)}};
  if (configuration_.responseTimeout) {
    finished.set(std::string(kTelephonyResponseTimeoutKey), hvx::Value(*configuration_.responseTimeout));
  }
  postReport(std::string(kTelephonyRegistrationRequestFinishedNotification), finished);
  // The finished report has already said true, so the client is left waiting for a reply that
  // never comes, which lets its timeout handling be exercised.
  if (mode == TelephonyAnswer::replyWithheld) {
    lastOutcome_ = "delivered, reply withheld";
    return;
  }
  std::weak_ptr<TelephonySimulator> weak = weak_from_this();
  // The number and signature are captured by value because both must outlive this call until the
  // delay has passed.
  ql_dispatch_after(
      [weak, mode, number, signature = std::move(*answer.signature)] {
        if (auto simulator = weak.lock()) simulator->postReply(mode, number, signature);
      },
      configuration_.replyDelay);
}

// Garbled modes keep the key but change the type of its value: the number becomes a one-element
// array, the signature a plain string instead of data. One field is spoiled at a time, so a
// client's check of each can be tested separately.
void TelephonySimulator::postReply(TelephonyAnswer mode, const std::string& number, const hvx::Data& signature) {
  hvx::ValueDictionary reply;
  if (mode == TelephonyAnswer::replyGarbledNumber) {
    reply.set(std::string(kTelephonyPhoneNumberKey), hvx::Value(hvx::Value::Array{hvx::Value(number)}));
  } else {
    reply.set(std::string(kTelephonyPhoneNumberKey), hvx::Value(number));
  }
  if (mode == TelephonyAnswer::replyGarbledSignature) {
    reply.set(std::string(kTelephonySignatureKey), hvx::Value(std::string("not a signature")));
  } else {
    reply.set(std::string(kTelephonySignatureKey), hvx::Value(signature));
  }
  // Without a defined response status the key is left out altogether, and replyFailedStatus then
  // sends the same dictionary contents as a normal reply.
  if (configuration_.definesResponseStatus) {
    reply.set(std::string(kTelephonyResponseStatusKey),
              hvx::Value(std::string(mode == TelephonyAnswer::replyFailedStatus ? "failure" : kTelephonyResponseStatusSuccess)));
  }
  lastOutcome_ = std::string("replied (") + telephonyAnswerName(mode) + ")";
  postReport(std::string(kTelephonyRegistrationResponseNotification), reply);
}

TelephonySignal TelephonySimulator::signalStrength(const std::shared_ptr<TelephonyConnection>& connection) {
  if (!isCurrent(connection)) return {{kTelephonyErrorDomainUnreachable, kTelephonyErrorCodeNoDaemon}, 0, 0, 0};
  const int64_t grade = configuration_.signalGrade;
  // Grade 0 is a special case at -120; the others rise in steps of 10 from -100. Grade 3 gives
  // -110 + 30 = -80 and 3 * 20 = 60, while grade 5 gives -60 and 100.
  return {{}, grade == 0 ? -120 : -110 + 10 * grade, grade * 20, grade};
}

// Depends on the same setting as the status entry in postReply, so the key is announced exactly
// when replies carry it.
std::optional<std::string> TelephonySimulator::responseStatusKey() const {
  if (!configuration_.definesResponseStatus) return std::nullopt;
  return std::string(kTelephonyResponseStatusKey);
}

std::optional<std::string> TelephonySimulator::responseStatusSuccessValue() const {
  if (!configuration_.definesResponseStatus) return std::nullopt;
  return std::string(kTelephonyResponseStatusSuccess);
}

// A scripted change wins over the configuration, which wins over the device. The separate flag is
// needed because a change to "no number" leaves changedNumber_ empty, and testing that alone would
// bring the configured number back.
std::optional<std::string> TelephonySimulator::phoneNumber() const {
  if (numberChanged_) return changedNumber_;
  if (configuration_.phoneNumber) return configuration_.phoneNumber;
  return deviceNumber_();
}

void TelephonySimulator::setSignalGrade(int64_t grade) { configuration_.signalGrade = std::clamp<int64_t>(grade, 0, 5); }

void TelephonySimulator::restartDaemon() {
  Queue::main().assertCurrent();
  // The generation must rise before the ready notification goes out. A listener that reconnects in
  // response then gets a current connection; in the other order its new connection would be stale
  // at once.
  ++generation_;
  lastOutcome_ = "daemon restarted";
  QLLog(kTelephonyLog, "Telephony simulator: daemon restarted (start %llu)", generation_.load());
  postReady_(std::string(kTelephonyDaemonReadyNotification));
}

void TelephonySimulator::changePhoneNumber(std::optional<std::string> number) {
  Queue::main().assertCurrent();
  numberChanged_ = true;
  changedNumber_ = std::move(number);
  lastOutcome_ = changedNumber_ ? "phone number changed" : "phone number removed";
  // The new number is already stored, so phoneNumber() returns it even when the switch suppresses
  // the notification.
  if (!HVXPhoneNumberChangeNotificationEnabled()) return;
  postReport(std::string(kTelephonyPhoneNumberChangedNotification), {});
}

// Without a notification centre the report is dropped, but callers have already updated
// lastOutcome_, so state() still shows how far a request got.
void TelephonySimulator::postReport(const std::string& name, const hvx::ValueDictionary& info) {
  Queue::main().assertCurrent();
  if (!configuration_.hasNotificationCenter) return;
  center_.postNotificationName(name, {}, info);
}

// "last-attempt-count" is an integer once known and the string "none" before that, so readers must
// accept both types. "carrier" shows the configured URL even when Options supplied another signer,
// and "daemon-starts" begins at 1.
hvx::ValueDictionary TelephonySimulator::state() const {
  const std::optional<std::string> number = phoneNumber();
  hvx::ValueDictionary state;
  state.set("phone-number", hvx::Value(number ? QLTruncatedLoggingStringForString(*number) : std::string("none")));
  state.set("carrier", hvx::Value(configuration_.carrierURL.value_or("none")));
  state.set("answer", hvx::Value(std::string(telephonyAnswerName(configuration_.answer))));
  state.set("signal-grade", hvx::Value(configuration_.signalGrade));
  state.set("daemon-starts", hvx::Value(generation_.load()));
  state.set("connections", hvx::Value(connections_.load()));
  state.set("requests", hvx::Value(requests_));
  state.set("last-attempt-count",
            lastAttemptCount_ ? hvx::Value(*lastAttemptCount_) : hvx::Value(std::string("none")));
  state.set("last-outcome", hvx::Value(lastOutcome_));
  state.set("response-status", hvx::Value(std::string(configuration_.definesResponseStatus ? "defined" : "not defined")));
  state.set("notification-center", hvx::Value(std::string(configuration_.hasNotificationCenter ? "yes" : "no")));
  return state;
}

}  // namespace platform

void HVXSetPhoneNumberChangeNotificationEnabled(bool enabled) { platform::phoneNumberChangeNotificationsOn = enabled; }

bool HVXPhoneNumberChangeNotificationEnabled() { return platform::phoneNumberChangeNotificationsOn; }

// An empty result covers both a missing telephony service and a service without a number; callers
// cannot tell the two apart.
std::optional<std::string> HVXFetchPhoneNumber() {
  std::shared_ptr<platform::TelephonyService> telephony = platform::TelephonyService::sharedInstance();
  return telephony ? telephony->phoneNumber() : std::nullopt;
}
