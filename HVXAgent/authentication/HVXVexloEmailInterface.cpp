/*
 * Watches the mail store for vetting messages and hands the token found in one to the listeners. A
 * watch is one record in currentSearches_, keyed by address; starting it asks the mail component
 * for a search whose delegate is this object. The delegate calls arrive on a worker thread and are
 * posted to the main queue, where the search pointer is matched back to its record. A token ends
 * the watch, while a search that ends without one is started again later with a higher attempt
 * number. The object must be owned by a shared_ptr, since the delegate and the posted blocks hold
 * it weakly.
 */
#include "HVXAgent/authentication/HVXVexloEmailInterface.h"

#include <utility>

#include "HVXAgent/authentication/AuthenticationLog.h"
#include "HVXAgent/registration/api/HVXVexloRegistration.h"
#include "platform/log/QLLog.h"
#include "platform/runtime/DispatchAfter.h"
#include "platform/runtime/Queue.h"
#include "platform/serverbag/HVXServerBag.h"
#include "platform/strings/AsciiCase.h"
#include "platform/weaklink/QLWeakLink.h"

namespace hvx::authentication {

namespace {

// Null when the class found by name is not an MQSearchService; callers take null to mean that
// there is no mail component.
std::shared_ptr<MQSearchService> searchService() {
  return std::dynamic_pointer_cast<MQSearchService>(
      QLWeakLinkClass(MQSearchService::kClassName, MQSearchService::kLibraryName));
}

// The last value of the token header; none when absent or empty.
std::optional<hvx::SensitiveString> tokenOf(const hvx::ValueDictionary& result) {
  // For a header with the values "a" and "b" the token is "b". Only the last value counts: if it
  // is empty or not a string the answer is none, even when an earlier value is usable.
  const hvx::Value* values = result.find(HVXVexloEmailInterface::kVettingTokenHeader);
  if (!values) return std::nullopt;
  const hvx::Value::Array* list = values->arrayValue();
  if (!list || list->empty()) return std::nullopt;
  const std::string* text = list->back().stringValue();
  if (!text || text->empty()) return std::nullopt;
  return hvx::SensitiveString(*text);
}

}  // namespace

std::shared_ptr<HVXVexloEmailInterface> HVXVexloEmailInterface::create() {
  return std::shared_ptr<HVXVexloEmailInterface>(new HVXVexloEmailInterface());
}

// Searches still running are cancelled here, as nobody would be left to take their results.
HVXVexloEmailInterface::~HVXVexloEmailInterface() { _cancelAllSearches(); }

bool HVXVexloEmailInterface::startMonitoringForEmailRegistrationInfo(const std::string& email,
                                                                     const Registration& registration) {
  platform::assertMainQueue();
  // One address has at most one record. A second start keeps the running search, its attempt
  // number and the registration given first.
  if (currentSearches_.count(email)) {
    QLLog(kAuthenticationLog, "Already have search running for email: %@   registrationInfo: %@", email, registration);
    return true;
  }
  _startSearchingForRegistrationEmailRegistrationInfoAttempt(email, registration, 0);
  return true;
}

// The registration plays no part: the address alone picks the watch. It must be spelled as it was
// at the start, because the keys of currentSearches_ keep the caller's letter case. An address
// that is not watched also gives true.
bool HVXVexloEmailInterface::cancelMonitoringForEmailRegistrationInfo(const std::string& email, const Registration&) {
  platform::assertMainQueue();
  if (currentSearches_.count(email)) {
    QLLog(kAuthenticationLog, "Cancelling searches for email: %@", email);
    _cancelSearchesForEmail(email);
  }
  return true;
}

void HVXVexloEmailInterface::addListener(const std::shared_ptr<HVXVexloEmailInterfaceListener>& listener) {
  platform::assertMainQueue();
  handlers_.add(listener);
}

void HVXVexloEmailInterface::removeListener(const HVXVexloEmailInterfaceListener* listener) {
  platform::assertMainQueue();
  handlers_.remove(listener);
}

// Read again for each search, so a changed bag list takes effect at the next retry. Entries that
// are empty or not strings are dropped, and the built-in sender steps in when none is left, so the
// criterion has at least one branch.
std::vector<std::string> HVXVexloEmailInterface::vettingSenders() {
  std::vector<std::string> senders;
  if (std::shared_ptr<HVXServerBag> bag = HVXServerBag::sharedInstance()) {
    // A value that is not a list counts as absent.
    if (std::optional<hvx::Value::Array> list = bag->arrayForKey(kSendersBagKey)) {
      for (const hvx::Value& value : *list) {
        if (const std::string* text = value.stringValue(); text && !text->empty()) senders.push_back(*text);
      }
    }
  }
  if (senders.empty()) senders.emplace_back(kBuiltInSender);
  return senders;
}

// The flag at the end of a compound criterion chooses between all parts (true) and any part
// (false). Senders S1 and S2 give (from S1 and to the address) or (from S2 and to the address).
MQCriterion HVXVexloEmailInterface::criterionForEmail(const std::string& email,
                                                      const std::vector<std::string>& senders) {
  std::vector<MQCriterion> branches;
  for (const std::string& sender : senders) {
    branches.emplace_back(
        std::vector<MQCriterion>{
            MQCriterion(MQCriterionType::MQCriterionTypeSender, MQCriterionQualifier::MQCriterionQualifierContains,
                        sender),
            MQCriterion(MQCriterionType::MQCriterionTypeAnyRecipient,
                        MQCriterionQualifier::MQCriterionQualifierContains, hvx::asciiLowercase(email))},
        true);
  }
  return MQCriterion(std::move(branches), false);
}

std::map<std::string, int64_t> HVXVexloEmailInterface::watchedAttempts() const {
  std::map<std::string, int64_t> attempts;
  for (const auto& [email, record] : currentSearches_) attempts[email] = record.attempt;
  return attempts;
}

// Leaves no record when there is no service or no search object, so such an address counts as not
// watched and is not retried.
void HVXVexloEmailInterface::_startSearchingForRegistrationEmailRegistrationInfoAttempt(
    const std::string& email, const Registration& registration, int64_t attempt) {
  QLLog(kAuthenticationLog, "Starting search for: %@    registration: %@", email, registration);
  const std::vector<std::string> senders = vettingSenders();
  QLLog(kAuthenticationLog, "   Searching for emails: %@", senders);
  std::shared_ptr<MQSearchService> service = searchService();
  if (!service) {
    QLLog(kAuthenticationLog, "No mail services here, not searching for: %@", email);
    return;
  }
  // The token header is asked for by name along with sender and subject, since tokenOf reads it
  // from the result. The delegate is passed weakly, so a search does not keep this object alive.
  std::shared_ptr<MQSearch> search = service->findMessageDataMatchingCriterionShouldFetchOnServerDelegate(
      {std::string(MQResultsKeySender), std::string(MQResultsKeySubject), kVettingTokenHeader},
      criterionForEmail(email, senders), true, true, weak_from_this());
  if (!search) return;
  // The record is stored only after the search was created. A result that comes in before this
  // line is still matched, because its block waits on the main queue until this call has returned.
  currentSearches_[email] = SearchRecord{registration, std::move(search), attempt};
}

// Once the record is erased, late callbacks of the cancelled search find no address in
// _emailForSearch and so lead to no listener call and no retry.
void HVXVexloEmailInterface::_cancelSearchesForEmail(const std::string& email) {
  auto found = currentSearches_.find(email);
  if (found == currentSearches_.end()) return;
  if (found->second.search) found->second.search->cancel();
  currentSearches_.erase(found);
}

void HVXVexloEmailInterface::_cancelAllSearches() {
  for (auto& [email, record] : currentSearches_) {
    if (record.search) record.search->cancel();
  }
  currentSearches_.clear();
}

// Compares by object identity, so a search that a retry has replaced no longer matches the address
// it was started for.
std::optional<std::string> HVXVexloEmailInterface::_emailForSearch(const MQSearch* search) const {
  for (const auto& [email, record] : currentSearches_) {
    if (record.search.get() == search) return email;
  }
  return std::nullopt;
}

bool HVXVexloEmailInterface::searchDidFindResults(MQSearch& search, const std::vector<hvx::ValueDictionary>& results) {
  // Never wait for the main queue here: it may be cancelling this very search.
  std::weak_ptr<HVXVexloEmailInterface> weak = weak_from_this();
  // Held until the main queue has looked, so that no later search can take its address.
  std::shared_ptr<MQSearch> which = search.shared_from_this();
  // The results are copied into the block, as the reference is only good for the length of the
  // worker's call.
  platform::Queue::main().async([weak, which, results] {
    if (auto self = weak.lock()) self->foundResults(which.get(), results);
  });
  return true;
}

void HVXVexloEmailInterface::searchDidFinishWithError(MQSearch& search, const std::optional<HVXError>& error) {
  std::weak_ptr<HVXVexloEmailInterface> weak = weak_from_this();
  std::shared_ptr<MQSearch> which = search.shared_from_this();
  // The text is made on the worker, so the block does not need the error object itself.
  const std::string text = error ? error->description() : std::string("(null)");
  platform::Queue::main().async([weak, which, text] {
    QLLog(kAuthenticationLog, "Search finished: %p   error: %@", static_cast<const void*>(which.get()), text);
    if (auto self = weak.lock()) self->searchFinished(which.get());
  });
}

// Stops at the first result with a usable token: the listeners are told once and the watch is
// ended, so further results in the same batch are not looked at.
void HVXVexloEmailInterface::foundResults(const MQSearch* search, std::vector<hvx::ValueDictionary> results) {
  QLLog(kAuthenticationLog, "Search found %d results", static_cast<int64_t>(results.size()));
  const std::optional<std::string> email = _emailForSearch(search);
  for (const hvx::ValueDictionary& result : results) {
    QLLog(kAuthenticationLog, "Found email: %@", email.value_or("(null)"));
    auto record = email ? currentSearches_.find(*email) : currentSearches_.end();
    if (record == currentSearches_.end()) {
      QLLog(kAuthenticationLog, "Found no search for this token");
      continue;
    }
    const std::optional<hvx::SensitiveString> token = tokenOf(result);
    if (!token) {
      // A mail from the sender without the header is no vetting message: linking with no token
      // would only fail and drop the handle.
      QLLog(kAuthenticationLog, "Found email without a vetting token, skipping it");
      continue;
    }
    QLLog(kAuthenticationLog, "Found search for this token!");
    // Copied out of the record because a listener may cancel this watch from inside the call,
    // which would erase the record.
    const Registration registration = record->second.registration;
    handlers_.forEach("center:foundEmail:vettingToken:forRegistrationInfo:",
                      [&](HVXVexloEmailInterfaceListener& listener) {
                        listener.centerFoundEmailVettingTokenForRegistrationInfo(*this, *email, *token, registration);
                      });
    QLLog(kAuthenticationLog, "Cancelling searches for: %@", *email);
    _cancelSearchesForEmail(*email);
    return;
  }
}

void HVXVexloEmailInterface::searchFinished(const MQSearch* search) {
  const std::optional<std::string> email = _emailForSearch(search);
  // A search without a record is given the last attempt number, so it ends at the check below.
  // This is the normal end of a search whose watch was cancelled or has already found its token.
  const int64_t attempt = email ? currentSearches_[*email].attempt : kLastAttempt;
  QLLog(kAuthenticationLog, "This was a search for email: %@    attempt: %d", email.value_or("(null)"), attempt);
  // Attempts count from 0, so a watch makes up to eleven searches, numbered 0 to 10.
  if (attempt >= kLastAttempt) {
    QLLog(kAuthenticationLog, "Bailing on search for email: %@   after %d attempts", email.value_or("(null)"), attempt);
    return;
  }
  if (!email) {
    QLLog(kAuthenticationLog, "Could not find search info for search: %p", static_cast<const void*>(search));
    return;
  }
  QLLog(kAuthenticationLog, "Setting up another search for: %@", *email);
  std::weak_ptr<HVXVexloEmailInterface> weak = weak_from_this();
  const std::string address = *email;
  // The block holds the address and not the record, because the watch may be cancelled during the
  // delay; it then finds no record and stops.
  ql_dispatch_after(
      [weak, address, attempt] {
        std::shared_ptr<HVXVexloEmailInterface> self = weak.lock();
        if (!self) return;
        auto record = self->currentSearches_.find(address);
        if (record == self->currentSearches_.end()) {
          QLLog(kAuthenticationLog, "Not setting up another search, we look cancelled or done for: %@", address);
          return;
        }
        // Taken before the cancel, which erases the record it comes from. When attempt 3 ends, for
        // example, its record is removed and a new one with attempt 4 is stored.
        const Registration registration = record->second.registration;
        self->_cancelSearchesForEmail(address);
        self->_startSearchingForRegistrationEmailRegistrationInfoAttempt(address, registration, attempt + 1);
      },
      kRetryDelay);
}

}  // namespace hvx::authentication
