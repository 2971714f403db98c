/*
 * Stands in for the center's surroundings, so that a test can decide what they answer and read
 * back what they were asked. The password manager fake holds completions in one queue per kind of
 * call until the test answers the oldest, which lets a test look at the center between two steps.
 * The token store works at once on a map in memory, and the listener, e-mail watcher and URL
 * opener write down what they are told. The recorded texts and containers are public, so tests
 * compare or seed them directly.
 */
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "HVXAgent/authentication/AuthenticationPasswordManager.h"
#include "HVXAgent/authentication/api/HVXVexloEmailInterface.h"
#include "HVXAgent/authentication/api/HVXVexloIDRegistrationCenterListener.h"
#include "HVXAgent/registration/api/HVXVexloRegistration.h"
#include "HVXAgent/registration/api/RegistrationPasswordManager.h"
#include "platform/urlopening/QLURLOpeningService.h"

namespace authentication_test {

using Registration = std::shared_ptr<HVXVexloRegistration>;
using hvx::authentication::AuthenticationPasswordManager;
using hvx::authentication::PasswordPromptAnswer;
using hvx::authentication::RenewedTokenAnswer;
using hvx::authentication::StoredPasswordAnswer;
using hvx::authentication::StoredTokenAnswer;

// The password manager as the center sees it, answering only when the test says so. Every call
// is noted as "<call> <arguments>" and its completion kept until the test answers it.
class ScriptedPasswordManager final : public AuthenticationPasswordManager {
 public:
  // Answers at once from a flag, and is not noted in calls.
  bool supportsAuthTokenRequests() override { return supportsTokens; }
  void fetchAuthTokenForProfileIDUsernameService(const std::optional<std::string>& profileID,
                                                 const std::string& username, const std::string& service,
                                                 Completion<StoredTokenAnswer> completion) override {
    note("fetchAuthToken", {profileID.value_or("-"), username, service});
    // The completion is not run here, so the center stays in this step until answerTokenFetch is
    // called.
    tokenFetches.push_back(std::move(completion));
  }
  void requestAuthTokenForProfileIDUsernameServiceBadPasswordShowForgotPassword(
      const std::optional<std::string>& profileID, const std::string& username, const std::string& service,
      bool badPassword, bool showForgotPassword, Completion<RenewedTokenAnswer> completion) override {
    // The two flags are noted in the order of the parameters: bad password first, then whether to
    // show the forgotten-password choice.
    note("requestAuthToken", {profileID.value_or("-"), username, service, flag(badPassword), flag(showForgotPassword)});
    renewals.push_back(std::move(completion));
  }
  void fetchPasswordForProfileIDUsernameService(const std::optional<std::string>& profileID,
                                                const std::string& username, const std::string& service,
                                                Completion<StoredPasswordAnswer> completion) override {
    // Same layout as the token fetch, so the two differ only in the leading word.
    note("fetchPassword", {profileID.value_or("-"), username, service});
    passwordFetches.push_back(std::move(completion));
  }
  void requestPasswordForUsernameServiceBadPasswordShowForgotPasswordShouldRememberPassword(
      const std::string& username, const std::string& service, bool badPassword, bool showForgotPassword,
      bool shouldRememberPassword, Completion<PasswordPromptAnswer> completion) override {
    note("requestPassword",
         {username, service, flag(badPassword), flag(showForgotPassword), flag(shouldRememberPassword)});
    prompts.push_back(std::move(completion));
  }
  void setAuthTokenForProfileIDUsernameServiceAuthTokenSelfHandleAccountStatus(
      const std::optional<std::string>& profileID, const std::string& username, const std::string& service,
      const std::optional<hvx::SensitiveString>& authToken, const std::optional<std::string>& selfHandle,
      int64_t accountStatus, Completion<bool> completion) override {
    // The token is noted in plain text so that a test can compare the exact value stored. A
    // missing token or handle is noted as "-".
    note("setAuthToken", {profileID.value_or("-"), username, service, authToken ? authToken->value() : "-",
                          selfHandle.value_or("-"), std::to_string(accountStatus)});
    // Unlike the four calls above, a store is answered before the call returns, and with success.
    // It therefore never adds to pendingCount. The completion may be empty, for a caller that does
    // not want the result.
    if (completion) completion(true);
  }

  // Answers the oldest pending call of its kind; false when none is pending.
  template <typename Answer>
  static bool answerOldest(std::deque<Completion<Answer>>& pending, const Answer& answer) {
    // Tells a test that the center has not asked yet, where calling front() on an empty deque
    // would be undefined.
    if (pending.empty()) return false;
    // The completion is moved out and its entry removed before it runs. It may lead the center to
    // make another call of the same kind, or a test to answer again from inside it, and the queue
    // must by then no longer hold the one being answered.
    Completion<Answer> completion = std::move(pending.front());
    pending.pop_front();
    completion(answer);
    return true;
  }
  // Worth checking in a test: false means the center did not take the expected step, and the
  // answer was dropped.
  bool answerTokenFetch(const StoredTokenAnswer& answer) { return answerOldest(tokenFetches, answer); }
  bool answerRenewal(const RenewedTokenAnswer& answer) { return answerOldest(renewals, answer); }
  bool answerPasswordFetch(const StoredPasswordAnswer& answer) { return answerOldest(passwordFetches, answer); }
  bool answerPrompt(const PasswordPromptAnswer& answer) { return answerOldest(prompts, answer); }
  // Zero means that no call is waiting for the test.
  size_t pendingCount() const { return tokenFetches.size() + renewals.size() + passwordFetches.size() + prompts.size(); }

  // Set this before the center reaches the point where it asks. It changes only the reply of
  // supportsAuthTokenRequests; requestAuthToken calls are accepted either way.
  bool supportsTokens = false;
  // Holds the calls of all kinds in the order they came. The queues below keep the order only
  // within their own kind.
  std::vector<std::string> calls;
  std::deque<Completion<StoredTokenAnswer>> tokenFetches;
  std::deque<Completion<RenewedTokenAnswer>> renewals;
  std::deque<Completion<StoredPasswordAnswer>> passwordFetches;
  std::deque<Completion<PasswordPromptAnswer>> prompts;

 private:
  static std::string flag(bool value) { return value ? "YES" : "NO"; }
  // Joins the parts with single spaces and does no quoting, so an argument that itself contains a
  // space cannot be told from two arguments.
  void note(const std::string& call, const std::vector<std::string>& arguments) {
    std::string text = call;
    for (const std::string& argument : arguments) text += " " + argument;
    calls.push_back(text);
  }
};

// The account tokens the records read and write, one per service and user name with the
// profile ID they were stored under, as the password manager keeps them: asking with another
// profile ID finds nothing, storing without one keeps the entry's.
class MemoryTokens final : public hvx::registration::RegistrationPasswordManager {
 public:
  struct Entry {
    // Empty when the token was stored without a profile ID. Such an entry is found whatever
    // profile ID is asked for.
    std::optional<std::string> profileID;
    std::string token;
  };
  using Key = std::pair<std::string, std::string>;  // service, user name

  // The returned optional always has a value. "Not found" is an answer with no token in it, so a
  // caller must look at the token and not just at the optional.
  std::optional<hvx::registration::FetchedAuthToken> fetchAuthTokenForProfileIDUsernameService(
      const std::optional<std::string>& profileID, const std::string& username, const std::string& service) override {
    hvx::registration::FetchedAuthToken answer;
    // The user name is matched exactly, with no change of case. Whoever fills the map must use the
    // same spelling as the reader.
    auto found = tokens.find({service, username});
    if (found == tokens.end()) return answer;
    // Refuses only when both sides name a profile ID and the two differ: an entry under D:1001 is
    // hidden from D:2002, but found when asked with no ID or an empty one.
    if (profileID && !profileID->empty() && found->second.profileID && *found->second.profileID != *profileID) {
      return answer;
    }
    // Gives the ID the entry was stored under, so a caller that asked without one learns it here.
    answer.profileID = found->second.profileID;
    answer.token = hvx::SensitiveString(found->second.token);
    return answer;
  }
  bool setAuthTokenForProfileIDUsernameServiceAuthTokenSelfHandleAccountStatus(
      const std::optional<std::string>& profileID, const std::string& username, const std::string& service,
      const std::optional<hvx::SensitiveString>& token, const std::optional<std::string>&, int64_t) override {
    // The only case that reports failure; an entry cannot be kept without a user name.
    if (username.empty()) return false;
    // Storing no token, or an empty one, deletes the entry. The profile ID is not compared, so an
    // entry stored under another ID goes too, and the result is true even when there was nothing
    // to delete.
    if (!token || token->empty()) {
      tokens.erase({service, username});
      return true;
    }
    // Creates the entry if it is new. For an existing one the token is replaced but the ID may
    // stay: storing "aa" under D:1 and then "bb" with no ID leaves "bb" under D:1.
    Entry& entry = tokens[{service, username}];
    if (profileID && !profileID->empty()) entry.profileID = profileID;
    entry.token = token->value();
    return true;
  }
  void setAuthTokenWithoutWaiting(const std::optional<std::string>& profileID, const std::string& username,
                                  const std::string& service, const std::optional<hvx::SensitiveString>& token,
                                  const std::optional<std::string>& selfHandle, int64_t status,
                                  SetCompletion completion) override {
    // Here the store is done at once and the completion runs before this method returns, so a
    // caller must be ready for that.
    const bool stored = setAuthTokenForProfileIDUsernameServiceAuthTokenSelfHandleAccountStatus(
        profileID, username, service, token, selfHandle, status);
    // The completion takes a plain string, so a missing profile ID is passed as an empty one.
    if (completion) completion(profileID.value_or(""), username, stored);
  }

  // Public so that a fixture can place a token without going through the setter, and a test can
  // look at what was stored.
  std::map<Key, Entry> tokens;
};

// One listener of the center writing what it hears: "succeeded" or "failed <error>", with the
// record and the info of each event.
class RecordingListener final : public HVXVexloIDRegistrationCenterListener {
 public:
  // The center passed in is not recorded, in this or the other events; a listener here is meant to
  // hear one center.
  void centerSucceededAuthentication(::HVXVexloIDRegistrationCenter&, const Registration& r) override {
    note("succeeded", r);
  }
  void centerFailedAuthenticationErrorInfo(::HVXVexloIDRegistrationCenter&, const Registration& r, int64_t error,
                                           const hvx::Value& info) override {
    // The error code becomes part of the text, as in "failed 27", so a test can check event and
    // error with one comparison. The info is kept apart in infos.
    note("failed " + std::to_string(error), r, info);
  }
  void centerNoteRegistrationRequired(::HVXVexloIDRegistrationCenter&, const Registration& r) override {
    note("registration required", r);
  }
  void centerSucceededInitialRegionQuery(::HVXVexloIDRegistrationCenter&, const Registration& r) override {
    note("initial region", r);
  }
  void centerSucceededRegionValidationRegionIDPhoneNumberExtraContextVerified(
      ::HVXVexloIDRegistrationCenter&, const Registration& r, const std::optional<std::string>& regionID,
      const std::optional<std::string>& phoneNumber, const hvx::Value&, bool verified) override {
    // The region is put in quotes so that an empty one shows as ''. With no region, the number 555
    // and verified set, the text is "region ok '(none)' 555 verified". The extra context is not
    // recorded.
    note("region ok '" + regionID.value_or("(none)") + "' " + phoneNumber.value_or("(none)") +
             (verified ? " verified" : " unverified"),
         r);
  }
  void centerFailedRegionValidationErrorInfo(::HVXVexloIDRegistrationCenter&, const Registration& r, int64_t error,
                                             const hvx::Value& info) override {
    note("region failed " + std::to_string(error), r, info);
  }
  void centerSucceededEmailValidationRequestEmailAddress(::HVXVexloIDRegistrationCenter&, const Registration& r,
                                                         const std::string& email) override {
    note("vetting sent " + email, r);
  }
  void centerFailedEmailValidationRequestEmailAddressErrorInfo(::HVXVexloIDRegistrationCenter&, const Registration& r,
                                                               const std::string& email, int64_t error,
                                                               const hvx::Value& info) override {
    // The address comes before the error code, the same order as in the link and unlink failures
    // below.
    note("vetting failed " + email + " " + std::to_string(error), r, info);
  }
  void centerSucceededLinkHandlesConfirmationEmailAddress(::HVXVexloIDRegistrationCenter&, const Registration& r,
                                                          const std::string& email) override {
    note("linked " + email, r);
  }
  void centerFailedLinkHandlesConfirmationEmailAddressErrorInfo(::HVXVexloIDRegistrationCenter&,
                                                                const Registration& r, const std::string& email,
                                                                int64_t error, const hvx::Value& info) override {
    note("link failed " + email + " " + std::to_string(error), r, info);
  }
  void centerSucceededUnlinkHandleRequestHandle(::HVXVexloIDRegistrationCenter&, const Registration& r,
                                                const std::string& handle) override {
    note("unlinked " + handle, r);
  }
  void centerFailedUnlinkHandleRequestHandleErrorInfo(::HVXVexloIDRegistrationCenter&, const Registration& r,
                                                      const std::string& handle, int64_t error,
                                                      const hvx::Value& info) override {
    note("unlink failed " + handle + " " + std::to_string(error), r, info);
  }

  // The three lists run in step: the event at one index belongs to the record and the info at the
  // same index.
  std::vector<std::string> events;
  // These are shared pointers and not copies, so a record read after the event shows its present
  // state, including changes made since.
  std::vector<Registration> records;
  std::vector<hvx::Value> infos;

 private:
  // The only place that adds to the lists, which keeps them equally long. Events without an info
  // add an empty value for the same reason.
  void note(std::string event, const Registration& r, const hvx::Value& info = hvx::Value()) {
    events.push_back(std::move(event));
    records.push_back(r);
    infos.push_back(info);
  }
};

// The vetting e-mail watcher as the center sees it: notes each start and cancel.
class RecordingEmailWatcher final : public ::HVXVexloEmailInterface {
 public:
  // Reports success without watching anything. A test that wants a vetting e-mail to arrive has to
  // call the listeners itself.
  bool startMonitoringForEmailRegistrationInfo(const std::string& email, const Registration&) override {
    calls.push_back("start " + email);
    return true;
  }
  bool cancelMonitoringForEmailRegistrationInfo(const std::string& email, const Registration&) override {
    calls.push_back("cancel " + email);
    return true;
  }
  void addListener(const std::shared_ptr<HVXVexloEmailInterfaceListener>& listener) override {
    // Kept as weak pointers, so the watcher does not hold its listeners alive. Lock one before
    // using it, and expect null once its owner is gone.
    listeners.push_back(listener);
  }
  // Has no effect on the list, so listeners shows whoever was added, even after a removal.
  void removeListener(const HVXVexloEmailInterfaceListener*) override {}

  std::vector<std::string> calls;
  std::vector<std::weak_ptr<HVXVexloEmailInterfaceListener>> listeners;
};

// The URL-opening service, keeping the links it was asked to open.
class RecordingURLOpener final : public QLURLOpeningService {
 public:
  bool openSensitiveURLWithOptions(const std::string& url, const hvx::ValueDictionary&) override {
    // Only the link is kept and the options are dropped. Returning true makes the caller believe
    // that the link was opened.
    opened.push_back(url);
    return true;
  }
  std::vector<std::string> opened;
};

}  // namespace authentication_test
