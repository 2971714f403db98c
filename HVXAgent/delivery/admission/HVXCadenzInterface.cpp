/*
 * Decides whether a message may go out now by asking the usage-budget service, and answers yes
 * itself when the service cannot be asked. An ordinary question meets the pass-through test and
 * the grant cache first, then travels to the service with the caller's queue and completion; the
 * answer hops back to that queue, may fill the cache and runs the completion. setUp wires the
 * session, attribute, metering timer and event handlers before create hands the object out, and
 * session_ and attribute_ do not change afterwards. The cache, sync flags and delegate have their
 * own locks, while the metering baseline belongs to the main queue.
 */
#include "HVXAgent/delivery/admission/HVXCadenzInterface.h"

#include <utility>

#include "HVXAgent/pairing/api/HVXSwapletHelper.h"
#include "HVXAgent/tunnel/api/HVXUTunController.h"
#include "platform/foundation/HVXDeviceProperties.h"
#include "platform/log/Backtrace.h"
#include "platform/log/QLLog.h"
#include "platform/log/StructuredLog.h"
#include "platform/runtime/Clock.h"
#include "platform/weaklink/QLWeakLink.h"

namespace hvx::delivery {

namespace {

constexpr hvx::LogHandle kCadenzLog = OSLogHandleForHVXCategory("HVXCadenz");

constexpr std::string_view kAttributeName = "com.vexlo.corecadenz.attribute.bundleId";
constexpr int64_t kAttributeType = 2;
constexpr std::string_view kLowBudgetName = "com.vexlo.corecadenz.budget.ratelimit.low";
constexpr std::string_view kHighBudgetName = "com.vexlo.corecadenz.budget.ratelimit.high";
constexpr int64_t kBudgetType = 0;
constexpr std::string_view kUnknownIdentifier = "com.vexlo.hvx.cadenz.unknown";
constexpr std::string_view kGenericServicePrefix = "com.vexlo.private.ferrix";
// Carries the generic prefix yet is exempt from its pass-through, so sends under it go to the
// cache or the service.
constexpr std::string_view kAlwaysAskedGenericService = "com.vexlo.private.ferrix.proxiedcrashcopier";
constexpr int64_t kAdmissionCheckType = 0;
constexpr int64_t kSyncTagValue = 2;
constexpr int64_t kUrgentPriority = 300;
constexpr int64_t kSyncPriority = 100;

const void* address(const void* object) { return object; }

// Maps the message priority onto the option's scale, which runs the other way: 300 gives 0, 100
// gives 2, and 200 or another value gives 1.
int64_t admissionPriorityFor(int64_t priority) {
  if (priority == kUrgentPriority) return 0;
  if (priority == kSyncPriority) return 2;
  return 1;
}

// The validity of a grant in seconds, when the answer carries a number.
std::optional<double> validityOf(const hvx::ValueDictionary& information) {
  const hvx::Value* validity = information.find(CZAttributeAdmissionValidity);
  if (!validity) return std::nullopt;
  // The number may be held as a real, a signed or an unsigned integer, so the accessors are tried
  // in turn. A value of another kind counts as no validity, and the grant is then not cached.
  if (std::optional<double> real = validity->doubleValue()) return real;
  if (std::optional<int64_t> whole = validity->int64Value()) return static_cast<double>(*whole);
  if (std::optional<uint64_t> whole = validity->uint64Value()) return static_cast<double>(*whole);
  return std::nullopt;
}

// Null both when nothing is registered and when the registered object is of another type; setUp
// then opens no session.
std::shared_ptr<CZSessionClass> registeredSessionClass() {
  return std::dynamic_pointer_cast<CZSessionClass>(
      QLWeakLinkClass(CZSessionClass::kClassName, CZSessionClass::kLibraryName));
}

HVXCadenzInterface::Statistics tunnelStatistics() {
  std::shared_ptr<::HVXUTunController> tunnel = ::HVXUTunController::sharedInstance();
  if (!tunnel) return {};
  return tunnel->perServiceDataTransferredForDeviceServices(std::string(kHVXDefaultPairedDeviceID), {});
}

bool isSwapleting() {
  std::shared_ptr<HVXSwapletHelper> swaplet = HVXSwapletHelper::sharedInstance();
  return swaplet && swaplet->isSwapleting();
}

uint64_t packetsSentOf(const HVXCadenzInterface::Statistics& statistics) {
  uint64_t total = 0;
  for (const auto& [service, counters] : statistics) total += counters.packetsSent;
  return total;
}

// The same services' packets in the previous snapshot; a service it lacks counts as 0.
uint64_t previousPacketsSentOf(const HVXCadenzInterface::Statistics& current,
                               const std::optional<HVXCadenzInterface::Statistics>& previous) {
  if (!previous) return 0;
  uint64_t total = 0;
  // Walks the current services, so one that vanished drops out of both totals: with a=10, b=5
  // before and a=12, c=4 now, the totals are 10 and 16 and the difference is 6.
  for (const auto& entry : current) {
    auto earlier = previous->find(entry.first);
    if (earlier != previous->end()) total += earlier->second.packetsSent;
  }
  return total;
}

// One question's completion on its way back to the caller's queue.
struct PendingAnswer {
  platform::Queue queue;
  ::HVXCadenzInterface::Completion completion;
};

// Owned by the answer handler given to the service. The service calls the handler once; should
// it drop the handler without calling it, the send is allowed as if there were no service, so
// the completion still runs exactly once.
class AnsweredOnce {
 public:
  explicit AnsweredOnce(std::shared_ptr<PendingAnswer> pending) : pending_(std::move(pending)) {}
  // Moving empties the source, whose destructor then does nothing. With copying deleted, one
  // object at a time owes the fallback answer.
  AnsweredOnce(AnsweredOnce&& other) noexcept : pending_(std::move(other.pending_)) {}
  AnsweredOnce(const AnsweredOnce&) = delete;
  AnsweredOnce& operator=(const AnsweredOnce&) = delete;
  AnsweredOnce& operator=(AnsweredOnce&&) = delete;
  ~AnsweredOnce() {
    if (!pending_) return;
    // Copied out first, because the next statement moves pending_ into the block.
    platform::Queue queue = pending_->queue;
    queue.async([pending = std::move(pending_)] {
      if (pending->completion) pending->completion(true);
    });
  }

  // The pending answer, once: later calls give null.
  std::shared_ptr<PendingAnswer> take() { return std::move(pending_); }

 private:
  std::shared_ptr<PendingAnswer> pending_;
};

}  // namespace

// setUp runs after the shared_ptr exists, because weak_from_this gives an empty pointer inside a
// constructor and the handlers registered with it would then do nothing.
std::shared_ptr<HVXCadenzInterface> HVXCadenzInterface::create() {
  std::shared_ptr<HVXCadenzInterface> interface(new HVXCadenzInterface());
  interface->setUp();
  return interface;
}

HVXCadenzInterface::~HVXCadenzInterface() {
  // The timer's block holds the object weakly, so the timer does not keep it alive and is stopped
  // here.
  if (meteringTimer_) meteringTimer_->invalidate();
}

void HVXCadenzInterface::setUp() {
  QLLog(kCadenzLog, "%p %s", address(this), "init");
  if (std::shared_ptr<CZSessionClass> sessionClass = registeredSessionClass()) {
    session_ = sessionClass->initWithClientId(kClientIdentifier);
  }
  // Without a session the attribute stays null too, and that null is what later turns off asking,
  // reporting and event registration.
  if (session_) attribute_ = session_->attributeForNameTypeError(std::string(kAttributeName), kAttributeType, nullptr);

  if (attribute_) {
    HVXError error;
    bool associated = false;
    if (std::shared_ptr<CZBudget> low = session_->budgetForNameTypeError(std::string(kLowBudgetName), kBudgetType, nullptr)) {
      associated = attribute_->associateToBudgetError(*low, &error);
    }
    // The high budget is tried only after the low one succeeded. A failure is just logged: the
    // attribute stays, so questions are still put to the service.
    if (associated) {
      std::shared_ptr<CZBudget> high = session_->budgetForNameTypeError(std::string(kHighBudgetName), kBudgetType, nullptr);
      associated = high && attribute_->associateToBudgetError(*high, &error);
    }
    if (!associated) {
      QLWarn(kCadenzLog, "%@ did not successfully associate attribute to budget %@", address(this), error);
    }
  }

  // Comes before the early return, so passes also run without an attribute; they then keep the
  // packet baseline current but report nothing.
  _startMeteringTimer();

  if (!attribute_) return;
  std::weak_ptr<HVXCadenzInterface> weakSelf = weak_from_this();
  HVXError error;
  const bool resourcesRegistered = attribute_->setResourceAvailabilityBlockWithErrorHandler(
      &error, [weakSelf](const hvx::Value& object) {
        // The handler may run on another thread, while the method called below asserts the main
        // queue.
        platform::Queue::main().async([weakSelf, object] {
          QLLog(kCadenzLog, "Cadenz resources changed %@", object);
          if (std::shared_ptr<HVXCadenzInterface> self = weakSelf.lock()) {
            self->_resourceAvailabilityChangedForIdentifiers({});
          }
        });
      });
  if (!resourcesRegistered) {
    QLWarn(kCadenzLog, "%@ did not successfully register with cadenz for resource availability callbacks %@",
           address(this), error);
  }
  // Revocation is registered only where the attribute supports it. Its handler clears the cache on
  // the calling thread, which the cache's own mutex permits, so no hop to the main queue is
  // needed.
  if (attribute_->respondsToAdmissionRevocation()) {
    HVXError revocationError;
    const bool revocationRegistered = attribute_->setAdmissionRevocationBlockWithErrorHandler(
        &revocationError, [weakSelf](const hvx::Value& object) {
          QLLog(kCadenzLog, "Cadenz admission revocation %@", object);
          if (std::shared_ptr<HVXCadenzInterface> self = weakSelf.lock()) self->clearAdmissionCheckCache();
        });
    if (!revocationRegistered) {
      QLWarn(kCadenzLog, "%@ did not successfully register with cadenz for admission revocation callbacks %@",
             address(this), revocationError);
    }
  }
}

void HVXCadenzInterface::_startMeteringTimer() {
  if (meteringTimer_) return;
  std::weak_ptr<HVXCadenzInterface> weakSelf = weak_from_this();
  meteringTimer_ = platform::Timer::start(platform::Queue::main(), 0, kMeteringIntervalSeconds, [weakSelf] {
    if (std::shared_ptr<HVXCadenzInterface> self = weakSelf.lock()) self->_sendMeteringUpdateToCadenz();
  });
}

void HVXCadenzInterface::checkAvailabilityForValuesPriorityLogStringFromQueueWithCompletionBlock(
    std::vector<std::string> values, int64_t priority, const std::string& logString, const platform::Queue& fromQueue,
    Completion completion) {
  bool passes = false;
  if (values.empty()) {
    QLLog(kCadenzLog, "No cadenz values specified, using a default value");
    values = {std::string(kUnknownIdentifier)};
  } else if (values.size() == 1 && values.front().starts_with(kGenericServicePrefix) &&
             values.front() != kAlwaysAskedGenericService) {
    hvx::logDebug(kCadenzLog, "Service has not specified CadenzIdentifiers! %@", values.front());
    passes = true;
  }
  // passes is tested first, so a pass-through neither looks up nor removes a cache entry. The
  // priority is part of the key, so a grant at 200 does not cover the same list at 100.
  if (passes || cache_.isAllowedAt(AdmissionCache::keyForValuesPriority(values, priority), platform::Clock::now())) {
    QLLog(kCadenzLog, "%p %s Sending HVX message, already allowed by CoreCadenz", address(this), __func__);
    if (completion) completion(true);
    return;
  }
  QLLog(kCadenzLog, "%p %s Sending HVX message, asking CoreCadenz", address(this), __func__);
  _checkAvailabilityForValues(std::move(values), priority, logString, fromQueue, std::move(completion));
}

// Skips the generic-service pass-through as well as the cache lookup, so even a lone generic
// service name is put to the service when one is available.
void HVXCadenzInterface::forceCheckAvailabilityForValuesPriorityLogStringFromQueueWithCompletionBlock(
    std::vector<std::string> values, int64_t priority, const std::string& logString, const platform::Queue& fromQueue,
    Completion completion) {
  if (values.empty()) {
    QLLog(kCadenzLog, "No cadenz values specified, using a default value");
    values = {std::string(kUnknownIdentifier)};
  }
  _checkAvailabilityForValues(std::move(values), priority, logString, fromQueue, std::move(completion));
}

void HVXCadenzInterface::_checkAvailabilityForValues(std::vector<std::string> values, int64_t priority,
                                                     const std::string& logString, const platform::Queue& fromQueue,
                                                     Completion completion) {
  fromQueue.assertCurrent(__func__);
  std::optional<CZDevice> device = _deviceToSendTo();
  // Without a device or an attribute the completion gets true inline. Nothing is cached for it, so
  // the next call looks for a device again.
  if (!device || !attribute_) {
    QLWarn(kCadenzLog, "HVXCadenz: CZDevice instance is NULL. Bailing Cadenz check. Message Send Will Continue!");
    if (completion) completion(true);
    return;
  }

  hvx::ValueDictionary options;
  options.set(std::string(CZAttributeAdmissionPriority), hvx::Value(admissionPriorityFor(priority)));
  options.set(std::string(CZDeviceKey), hvx::Value(device->identifier));
  // Both flags are read when the question is asked; a change while the answer is under way does
  // not alter its options.
  if (initialSyncInProgress()) {
    QLLog(kCadenzLog, "Tagging admission check with InitialSync");
    options.set(std::string(CZAttributeAdmissionInitialSync), hvx::Value(kSyncTagValue));
  }
  if (reunionSyncInProgress()) {
    QLLog(kCadenzLog, "Tagging admission check with ReunionSync");
    options.set(std::string(CZAttributeAdmissionReunionSync), hvx::Value(kSyncTagValue));
  }
  hvx::logDebug(kCadenzLog, "Performing cadenz check for values %@", values);

  auto pending = std::make_shared<PendingAnswer>(PendingAnswer{fromQueue, std::move(completion)});
  std::weak_ptr<HVXCadenzInterface> weakSelf = weak_from_this();
  // A separate copy, because the handler built in the same call moves values away and the
  // evaluation order of arguments is unspecified.
  const std::vector<std::string> asked = values;
  attribute_->admissionCheckOfValueTypeOptionsErrorHandler(
      asked, kAdmissionCheckType, options, nullptr,
      [weakSelf, once = AnsweredOnce(std::move(pending)), values = std::move(values), priority, logString](
          int64_t result, const hvx::ValueDictionary& information) mutable {
        std::shared_ptr<PendingAnswer> answer = once.take();
        if (!answer) return;  // a second call of the handler
        // Nothing happens on the service's thread but the move to the caller's queue.
        platform::Queue queue = answer->queue;
        queue.async([weakSelf, answer, values = std::move(values), priority, logString, result, information] {
          bool canSend = result == 1;
          QLLog(kCadenzLog, "Received cadenz response canSend? %@ %ld  %@", canSend ? "YES" : "NO", result, logString);
          // The weak pointer is resolved only on the caller's queue. If the interface is gone by
          // then, the grant is not cached but the completion still runs.
          std::shared_ptr<HVXCadenzInterface> self = weakSelf.lock();
          if (canSend && self) {
            // A grant without a validity holds for this send alone. With one of 30 s, handled at
            // 1000, the entry lasts until 1030, counted from this block's run and not from the
            // question.
            if (std::optional<double> validity = validityOf(information)) {
              self->cache_.allowUntil(AdmissionCache::keyForValuesPriority(values, priority),
                                      platform::Clock::now() + *validity);
            }
          }
          // Comes after the caching step, so an overridden refusal stores no grant that would
          // spare the next send at 300 its question.
          if (!canSend && priority == kUrgentPriority) {
            QLWarn(kCadenzLog, "HVXCadenz: Cadenz refused to send a high priority message, overriding! Please file a bug.");
            canSend = true;
          }
          if (answer->completion) answer->completion(canSend);
        });
      });
}

// Identifier 0 marks the local device, and the first other one listed is taken as paired. Devices
// 0, 7, 9 give 7; a lone 0 gives the local device; an empty list gives none, which the caller
// answers with permission to send.
std::optional<CZDevice> HVXCadenzInterface::_deviceToSendTo() const {
  if (!session_) return std::nullopt;
  std::optional<CZDevice> local;
  std::optional<CZDevice> paired;
  for (const CZDevice& device : session_->getDevices()) {
    if (device.identifier == 0) {
      if (!local) local = device;
    } else if (!paired) {
      paired = device;
    }
  }
  std::optional<CZDevice> chosen = paired ? paired : local;
  hvx::logDebug(kCadenzLog, "%s: returning device: %@, paired: %@, local: %@", __func__, chosen, paired, local);
  return chosen;
}

void HVXCadenzInterface::_sendMeteringUpdateToCadenz() {
  platform::assertMainQueue(__func__);
  Statistics current = tunnelStatistics();
  const uint64_t currentPackets = packetsSentOf(current);
  const uint64_t previousPackets = previousPacketsSentOf(current, previousMetering_);
  // The unsigned subtraction wraps when the total has fallen, and the cast turns it into a
  // negative: 40 now against 100 before gives -60, which the test below leaves unreported.
  const auto delta = static_cast<int64_t>(currentPackets - previousPackets);
  QLLog(kCadenzLog, "%s previous: %llu current: %llu delta: %lld", __func__, previousPackets, currentPackets, delta);
  if (delta >= 1 && attribute_) {
    hvx::ValueDictionary costs;
    costs.set(std::string(kLowBudgetName), hvx::Value(delta));
    attribute_->meteringUpdateWithValueCostDictionaryOnDateMeteringTokenError(std::nullopt, costs,
                                                                             platform::Clock::now(), std::nullopt,
                                                                             nullptr);
  }
  // Replaced on each pass, reported or not, so the next difference covers just what came since.
  // The first pass has no baseline and takes the full totals as its difference.
  previousMetering_ = std::move(current);
}

void HVXCadenzInterface::_resourceAvailabilityChangedForIdentifiers(const std::vector<std::string>& identifiers) {
  platform::assertMainQueue(__func__);
  // An event that arrives during a device switch is dropped, not kept for later.
  if (isSwapleting()) {
    QLLog(kCadenzLog, "Ignoring resource changed during Swaplet");
    return;
  }
  // delegate() releases its lock before returning, so the delegate is called with that lock free
  // and may itself call setDelegate. The strong pointer keeps it alive through the call.
  std::shared_ptr<HVXCadenzInterfaceDelegate> target = delegate().lock();
  if (target) target->cadenzInterfaceResourceAvailabilityChangedForIdentifiers(*this, identifiers);
}

void HVXCadenzInterface::clearAdmissionCheckCache() {
  QLLog(kCadenzLog, "%s clearing admission check cache", __func__);
  cache_.clear();
}

namespace {

// Stores a sync flag under its own lock; a change is logged with the caller's stack.
void setSyncFlag(std::mutex& lock, bool& flag, bool inProgress, std::string_view name) {
  // Comparison, log and store share one hold of the lock, so two threads setting the same new
  // value log one change.
  std::lock_guard<std::mutex> guard(lock);
  if (inProgress == flag) return;
  QLLog(kCadenzLog, "Setting %@ to %@. Callstack %@", name, inProgress ? "YES" : "NO", hvx::currentBacktrace(2));
  flag = inProgress;
}

// Takes the flag by reference so that the read happens under the lock; a by-value parameter would
// be read before the lock is taken.
bool syncFlag(std::mutex& lock, const bool& flag) {
  std::lock_guard<std::mutex> guard(lock);
  return flag;
}

}  // namespace

bool HVXCadenzInterface::initialSyncInProgress() const {
  return syncFlag(initialSyncInProgressLock_, initialSyncInProgress_);
}

void HVXCadenzInterface::setInitialSyncInProgress(bool inProgress) {
  setSyncFlag(initialSyncInProgressLock_, initialSyncInProgress_, inProgress, "initialSyncInProgress");
}

bool HVXCadenzInterface::reunionSyncInProgress() const {
  return syncFlag(reunionSyncInProgressLock_, reunionSyncInProgress_);
}

void HVXCadenzInterface::setReunionSyncInProgress(bool inProgress) {
  setSyncFlag(reunionSyncInProgressLock_, reunionSyncInProgress_, inProgress, "reunionSyncInProgress");
}

std::weak_ptr<HVXCadenzInterfaceDelegate> HVXCadenzInterface::delegate() const {
  // The lock covers only the copying of the weak pointer; the caller locks the copy and must
  // expect null once the delegate is gone.
  std::lock_guard<std::mutex> guard(delegateLock_);
  return delegate_;
}

void HVXCadenzInterface::setDelegate(std::weak_ptr<HVXCadenzInterfaceDelegate> delegate) {
  std::lock_guard<std::mutex> guard(delegateLock_);
  delegate_ = std::move(delegate);
}

}  // namespace hvx::delivery
