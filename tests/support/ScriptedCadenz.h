#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/cadenz/CoreCadenz.h"
#include "platform/weaklink/WeakLinkRegistry.h"

namespace hvx::test {

// A usage-budget service whose answers a test scripts, registered as "CZSession" of
// "CoreCadenz". Questions are answered on the service's own thread (or inline, for a fuzz
// target), by default with a grant (result 1) without validity; a list of identifiers may be
// given its own result and validity. Resource and revocation events are fired on the service's
// thread. Questions (with their options), metering updates and associations are recorded. Any
// thread.
class ScriptedCadenz final : public std::enable_shared_from_this<ScriptedCadenz> {
 public:
  struct Answer {
    int64_t result = 1;
    std::optional<hvx::Value> validity;  // under CZAttributeAdmissionValidity when present
    hvx::ValueDictionary extra;          // further keys of the answer's information
  };
  struct Question {
    std::vector<std::string> values;
    int64_t type = 0;
    hvx::ValueDictionary options;
  };
  struct Metering {
    hvx::ValueDictionary costs;
    double date = 0;
  };

  ScriptedCadenz();
  ~ScriptedCadenz();
  ScriptedCadenz(const ScriptedCadenz&) = delete;
  ScriptedCadenz& operator=(const ScriptedCadenz&) = delete;

  // Registers the service's session class in `registry` (the process's by default).
  void registerIn(WeakLinkRegistry& registry);
  void registerInProcess() { registerIn(*WeakLinkRegistry::shared()); }

  // ---- the script ----
  void setDefaultAnswer(Answer answer);
  void setAnswerForValues(const std::vector<std::string>& values, Answer answer);
  void setDevices(std::vector<CZDevice> devices);  // default: this device (identifier 0) only
  void setAnswersInline(bool inline_);             // answer on the asking thread
  void setDropsAnswers(bool drops);                // drop the handler without calling it
  void setFailsAssociation(std::string budgetName);
  void setFailsResourceRegistration(bool fails);
  void setOffersRevocation(bool offers);           // default yes
  void setFailsRevocationRegistration(bool fails);
  void setHasAttribute(bool has);                  // default yes

  // Fires the registered handlers on the service's thread (nothing when none is registered).
  void fireResourceAvailability(const hvx::Value& object);
  void fireRevocation(const hvx::Value& object);
  // Returns once every question and event posted so far has been handled on the service's thread.
  void drain();

  // ---- what happened ----
  std::vector<Question> questions() const;
  std::vector<Metering> meterings() const;
  std::vector<std::string> associatedBudgets() const;
  std::optional<int64_t> clientId() const;
  bool hasResourceHandler() const;
  bool hasRevocationHandler() const;

 private:
  class Attribute;
  class Session;
  class SessionClass;

  void post(std::function<void()> work);
  void run();

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<std::function<void()>> work_;
  bool busy_ = false;
  bool stopping_ = false;

  Answer defaultAnswer_;
  std::map<std::vector<std::string>, Answer> answers_;
  std::vector<CZDevice> devices_{CZDevice{0, "local"}};
  bool answersInline_ = false;
  bool dropsAnswers_ = false;
  std::optional<std::string> failsAssociation_;
  bool failsResourceRegistration_ = false;
  bool offersRevocation_ = true;
  bool failsRevocationRegistration_ = false;
  bool hasAttribute_ = true;

  std::vector<Question> questions_;
  std::vector<Metering> meterings_;
  std::vector<std::string> associated_;
  std::optional<int64_t> clientId_;
  CZAttribute::EventHandler resourceHandler_;
  CZAttribute::EventHandler revocationHandler_;

  std::thread thread_;  // last, so that it starts after every other member exists
};

}  // namespace hvx::test
