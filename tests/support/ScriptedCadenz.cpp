/*
 * Plays a usage-budget service for tests: the registered class hands out sessions, a session hands
 * out attributes, and these read the script and write the records kept in the one service object.
 * That state is guarded by mutex_, and client handlers are called with it released, so they may
 * call back in. Answers and events pass through post() to the thread in run(), in posting order,
 * unless answers are set inline. Setters act on later calls, so a test scripts first, then asks,
 * then calls drain() before checking what a handler did.
 */
#include "tests/support/ScriptedCadenz.h"

#include <utility>

namespace hvx::test {

// Holds the service strongly, so an attribute the client keeps also keeps the service and its
// thread alive.
class ScriptedCadenz::Attribute final : public CZAttribute {
 public:
  explicit Attribute(std::shared_ptr<ScriptedCadenz> service) : service_(std::move(service)) {}

  bool associateToBudgetError(const CZBudget& budget, HVXError* error) override {
    std::lock_guard<std::mutex> guard(service_->mutex_);
    // An unset name equals no string, so by default no association fails. A refused budget is not
    // recorded.
    if (service_->failsAssociation_ == budget.name) {
      if (error) *error = HVXError("CZErrorDomain", 1);
      return false;
    }
    service_->associated_.push_back(budget.name);
    return true;
  }

  bool setResourceAvailabilityBlockWithErrorHandler(HVXError* error, EventHandler handler) override {
    std::lock_guard<std::mutex> guard(service_->mutex_);
    // A scripted failure leaves an earlier handler in place; a success replaces it.
    if (service_->failsResourceRegistration_) {
      if (error) *error = HVXError("CZErrorDomain", 2);
      return false;
    }
    service_->resourceHandler_ = std::move(handler);
    return true;
  }

  bool respondsToAdmissionRevocation() const override {
    std::lock_guard<std::mutex> guard(service_->mutex_);
    return service_->offersRevocation_;
  }

  bool setAdmissionRevocationBlockWithErrorHandler(HVXError* error, EventHandler handler) override {
    std::lock_guard<std::mutex> guard(service_->mutex_);
    if (service_->failsRevocationRegistration_) {
      // The codes differ by call, 1 for an association, 2 for the resource handler and 3 here, so
      // a test can tell which step failed.
      if (error) *error = HVXError("CZErrorDomain", 3);
      return false;
    }
    service_->revocationHandler_ = std::move(handler);
    return true;
  }

  void admissionCheckOfValueTypeOptionsErrorHandler(const std::vector<std::string>& values, int64_t type,
                                                    const hvx::ValueDictionary& options, HVXError*,
                                                    AdmissionHandler handler) override {
    Answer answer;
    bool inlineAnswer = false;
    bool drop = false;
    {
      // The answer and both switches are copied in one locked step, so a script change made while
      // the answer waits in the queue does not alter it. The question is recorded even when its
      // answer is dropped.
      std::lock_guard<std::mutex> guard(service_->mutex_);
      service_->questions_.push_back(Question{values, type, options});
      // Matches the whole list in order: an answer set for {a, b} serves neither {b, a} nor {a}.
      auto scripted = service_->answers_.find(values);
      answer = scripted == service_->answers_.end() ? service_->defaultAnswer_ : scripted->second;
      inlineAnswer = service_->answersInline_;
      drop = service_->dropsAnswers_;
    }
    if (drop) return;  // the handler goes with this call, never called
    hvx::ValueDictionary information = answer.extra;
    if (answer.validity) information.set(std::string(CZAttributeAdmissionValidity), *answer.validity);
    // std::function needs a copyable target; the shared pointer makes the lambda one whether or
    // not the handler itself can be copied.
    auto shared = std::make_shared<AdmissionHandler>(std::move(handler));
    auto respond = [shared, result = answer.result, information] { (*shared)(result, information); };
    if (inlineAnswer) {
      respond();
    } else {
      service_->post(respond);
    }
  }

  bool meteringUpdateWithValueCostDictionaryOnDateMeteringTokenError(const std::optional<hvx::Value>&,
                                                                    const hvx::ValueDictionary& costs, double date,
                                                                    const std::optional<hvx::Value>&,
                                                                    HVXError*) override {
    // Keeps only the costs and the date; the two optional values are ignored and the update is
    // reported as a success.
    std::lock_guard<std::mutex> guard(service_->mutex_);
    service_->meterings_.push_back(Metering{costs, date});
    return true;
  }

 private:
  std::shared_ptr<ScriptedCadenz> service_;
};

class ScriptedCadenz::Session final : public CZSession {
 public:
  explicit Session(std::shared_ptr<ScriptedCadenz> service) : service_(std::move(service)) {}

  std::shared_ptr<CZAttribute> attributeForNameTypeError(const std::string&, int64_t, HVXError*) override {
    std::lock_guard<std::mutex> guard(service_->mutex_);
    // Checked on each request, so attributes handed out earlier go on working after
    // setHasAttribute(false).
    if (!service_->hasAttribute_) return nullptr;
    return std::make_shared<Attribute>(service_);
  }
  std::shared_ptr<CZBudget> budgetForNameTypeError(const std::string& name, int64_t type, HVXError*) override {
    return std::make_shared<CZBudget>(CZBudget{name, type});
  }
  std::vector<CZDevice> getDevices() override {
    std::lock_guard<std::mutex> guard(service_->mutex_);
    return service_->devices_;
  }

 private:
  std::shared_ptr<ScriptedCadenz> service_;
};

// The reference is weak so that a registered class does not keep the service alive; once the
// service is gone, a client gets a null session.
class ScriptedCadenz::SessionClass final : public CZSessionClass {
 public:
  explicit SessionClass(std::weak_ptr<ScriptedCadenz> service) : service_(std::move(service)) {}
  std::shared_ptr<CZSession> initWithClientId(int64_t clientId) override {
    std::shared_ptr<ScriptedCadenz> service = service_.lock();
    if (!service) return nullptr;
    {
      std::lock_guard<std::mutex> guard(service->mutex_);
      service->clientId_ = clientId;
    }
    return std::make_shared<Session>(service);
  }

 private:
  std::weak_ptr<ScriptedCadenz> service_;
};

ScriptedCadenz::ScriptedCadenz() : thread_([this] { run(); }) {}

ScriptedCadenz::~ScriptedCadenz() {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    // Set under the mutex, so run() cannot miss the change between testing its condition and going
    // to sleep.
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();  // the last owner let go inside one of the service's own tasks
  } else if (thread_.joinable()) {
    thread_.join();
  }
}

// The service must already be owned by a shared_ptr; otherwise weak_from_this() is empty and
// sessions come back null.
void ScriptedCadenz::registerIn(WeakLinkRegistry& registry) {
  registry.registerClass(std::string(CZSessionClass::kLibraryName), std::string(CZSessionClass::kClassName),
                         std::make_shared<SessionClass>(weak_from_this()));
}

void ScriptedCadenz::post(std::function<void()> work) {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    work_.push_back(std::move(work));
  }
  wake_.notify_all();
}

void ScriptedCadenz::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !work_.empty(); });
    // Tests the queue and not stopping_, so jobs posted before the stop still run.
    if (work_.empty()) return;  // stopping, nothing left
    std::function<void()> work = std::move(work_.front());
    work_.pop_front();
    // Set in the same locked step as the pop, so drain() cannot take an empty queue for idle while
    // the job runs.
    busy_ = true;
    lock.unlock();
    work();
    // Releases what the job captured while the mutex is free and before busy_ falls, so drain()
    // also waits for that release.
    work = nullptr;
    lock.lock();
    busy_ = false;
    if (work_.empty()) idle_.notify_all();
  }
}

// Must not be called from a job: busy_ stays true until that job returns, so the wait would not
// end. Jobs added during the wait are waited for too.
void ScriptedCadenz::drain() {
  std::unique_lock<std::mutex> lock(mutex_);
  idle_.wait(lock, [this] { return work_.empty() && !busy_; });
}

void ScriptedCadenz::fireResourceAvailability(const hvx::Value& object) {
  // The handler is looked up when the job runs, so one registered after the event was fired but
  // before its turn still receives it.
  post([this, object] {
    CZAttribute::EventHandler handler;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      handler = resourceHandler_;
    }
    if (handler) handler(object);
  });
}

// Shares the queue with answers, so a revocation fired after a question arrives behind that
// question's queued answer.
void ScriptedCadenz::fireRevocation(const hvx::Value& object) {
  post([this, object] {
    CZAttribute::EventHandler handler;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      handler = revocationHandler_;
    }
    if (handler) handler(object);
  });
}

void ScriptedCadenz::setDefaultAnswer(Answer answer) {
  std::lock_guard<std::mutex> guard(mutex_);
  defaultAnswer_ = std::move(answer);
}
void ScriptedCadenz::setAnswerForValues(const std::vector<std::string>& values, Answer answer) {
  std::lock_guard<std::mutex> guard(mutex_);
  answers_[values] = std::move(answer);
}
void ScriptedCadenz::setDevices(std::vector<CZDevice> devices) {
  std::lock_guard<std::mutex> guard(mutex_);
  devices_ = std::move(devices);
}
// When on, the handler runs inside the asking call, before it returns, and drain() has nothing to
// wait for.
void ScriptedCadenz::setAnswersInline(bool inline_) {
  std::lock_guard<std::mutex> guard(mutex_);
  answersInline_ = inline_;
}
// Wins over the inline setting, since a dropped question returns before either way of answering.
void ScriptedCadenz::setDropsAnswers(bool drops) {
  std::lock_guard<std::mutex> guard(mutex_);
  dropsAnswers_ = drops;
}
void ScriptedCadenz::setFailsAssociation(std::string budgetName) {
  std::lock_guard<std::mutex> guard(mutex_);
  failsAssociation_ = std::move(budgetName);
}
void ScriptedCadenz::setFailsResourceRegistration(bool fails) {
  std::lock_guard<std::mutex> guard(mutex_);
  failsResourceRegistration_ = fails;
}
void ScriptedCadenz::setOffersRevocation(bool offers) {
  std::lock_guard<std::mutex> guard(mutex_);
  offersRevocation_ = offers;
}
void ScriptedCadenz::setFailsRevocationRegistration(bool fails) {
  std::lock_guard<std::mutex> guard(mutex_);
  failsRevocationRegistration_ = fails;
}
void ScriptedCadenz::setHasAttribute(bool has) {
  std::lock_guard<std::mutex> guard(mutex_);
  hasAttribute_ = has;
}

// Gives a copy made under the lock, in the order asked; later questions do not change it.
std::vector<ScriptedCadenz::Question> ScriptedCadenz::questions() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return questions_;
}
std::vector<ScriptedCadenz::Metering> ScriptedCadenz::meterings() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return meterings_;
}
std::vector<std::string> ScriptedCadenz::associatedBudgets() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return associated_;
}
std::optional<int64_t> ScriptedCadenz::clientId() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return clientId_;
}
// Still true after setFailsResourceRegistration(true), as that flag only refuses new handlers.
bool ScriptedCadenz::hasResourceHandler() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return static_cast<bool>(resourceHandler_);
}
bool ScriptedCadenz::hasRevocationHandler() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return static_cast<bool>(revocationHandler_);
}

}  // namespace hvx::test
