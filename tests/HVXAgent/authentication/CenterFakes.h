#pragma once

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "HVXAgent/authentication/AuthenticationPasswordManager.h"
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
  bool supportsAuthTokenRequests() override { return supportsTokens; }
  void fetchAuthTokenForProfileIDUsernameService(const std::optional<std::string>& profileID,
                                                 const std::string& username, const std::string& service,
                                                 Completion<StoredTokenAnswer> completion) override {
    note("fetchAuthToken", {profileID.value_or("-"), username, service});
    tokenFetches.push_back(std::move(completion));
  }
  void requestAuthTokenForProfileIDUsernameServiceBadPasswordShowForgotPassword(
      const std::optional<std::string>& profileID, const std::string& username, const std::string& service,
      bool badPassword, bool showForgotPassword, Completion<RenewedTokenAnswer> completion) override {
    note("requestAuthToken", {profileID.value_or("-"), username, service, flag(badPassword), flag(showForgotPassword)});
    renewals.push_back(std::move(completion));
  }
  void fetchPasswordForProfileIDUsernameService(const std::optional<std::string>& profileID,
                                                const std::string& username, const std::string& service,
                                                Completion<StoredPasswordAnswer> completion) override {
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
    note("setAuthToken", {profileID.value_or("-"), username, service, authToken ? authToken->value() : "-",
                          selfHandle.value_or("-"), std::to_string(accountStatus)});
    if (completion) completion(true);
  }

  // Answers the oldest pending call of its kind; false when none is pending.
  template <typename Answer>
  static bool answerOldest(std::deque<Completion<Answer>>& pending, const Answer& answer) {
    if (pending.empty()) return false;
    Completion<Answer> completion = std::move(pending.front());
    pending.pop_front();
    completion(answer);
    return true;
  }
  bool answerTokenFetch(const StoredTokenAnswer& answer) { return answerOldest(tokenFetches, answer); }
  bool answerRenewal(const RenewedTokenAnswer& answer) { return answerOldest(renewals, answer); }
  bool answerPasswordFetch(const StoredPasswordAnswer& answer) { return answerOldest(passwordFetches, answer); }
  bool answerPrompt(const PasswordPromptAnswer& answer) { return answerOldest(prompts, answer); }
  size_t pendingCount() const { return tokenFetches.size() + renewals.size() + passwordFetches.size() + prompts.size(); }

  bool supportsTokens = false;
  std::vector<std::string> calls;
  std::deque<Completion<StoredTokenAnswer>> tokenFetches;
  std::deque<Completion<RenewedTokenAnswer>> renewals;
  std::deque<Completion<StoredPasswordAnswer>> passwordFetches;
  std::deque<Completion<PasswordPromptAnswer>> prompts;

 private:
  static std::string flag(bool value) { return value ? "YES" : "NO"; }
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
    std::optional<std::string> profileID;
    std::string token;
  };
  using Key = std::pair<std::string, std::string>;  // service, user name

  std::optional<hvx::registration::FetchedAuthToken> fetchAuthTokenForProfileIDUsernameService(
      const std::optional<std::string>& profileID, const std::string& username, const std::string& service) override {
    hvx::registration::FetchedAuthToken answer;
    auto found = tokens.find({service, username});
    if (found == tokens.end()) return answer;
    if (profileID && !profileID->empty() && found->second.profileID && *found->second.profileID != *profileID) {
      return answer;
    }
    answer.profileID = found->second.profileID;
    answer.token = hvx::SensitiveString(found->second.token);
    return answer;
  }
  bool setAuthTokenForProfileIDUsernameServiceAuthTokenSelfHandleAccountStatus(
      const std::optional<std::string>& profileID, const std::string& username, const std::string& service,
      const std::optional<hvx::SensitiveString>& token, const std::optional<std::string>&, int64_t) override {
    if (username.empty()) return false;
    if (!token || token->empty()) {
      tokens.erase({service, username});
      return true;
    }
    Entry& entry = tokens[{service, username}];
    if (profileID && !profileID->empty()) entry.profileID = profileID;
    entry.token = token->value();
    return true;
  }
  void setAuthTokenWithoutWaiting(const std::optional<std::string>& profileID, const std::string& username,
                                  const std::string& service, const std::optional<hvx::SensitiveString>& token,
                                  const std::optional<std::string>& selfHandle, int64_t status,
                                  SetCompletion completion) override {
    const bool stored = setAuthTokenForProfileIDUsernameServiceAuthTokenSelfHandleAccountStatus(
        profileID, username, service, token, selfHandle, status);
    if (completion) completion(profileID.value_or(""), username, stored);
  }

  std::map<Key, Entry> tokens;
};

// One listener of the center writing what it hears: "succeeded" or "failed <error>", with the
// record and the info of each event.
class RecordingListener final : public HVXVexloIDRegistrationCenterListener {
 public:
  void centerSucceededAuthentication(::HVXVexloIDRegistrationCenter&, const Registration& r) override {
    events.push_back("succeeded");
    records.push_back(r);
    infos.push_back(hvx::Value());
  }
  void centerFailedAuthenticationErrorInfo(::HVXVexloIDRegistrationCenter&, const Registration& r, int64_t error,
                                           const hvx::Value& info) override {
    events.push_back("failed " + std::to_string(error));
    records.push_back(r);
    infos.push_back(info);
  }

  std::vector<std::string> events;
  std::vector<Registration> records;
  std::vector<hvx::Value> infos;
};

// The URL-opening service, keeping the links it was asked to open.
class RecordingURLOpener final : public QLURLOpeningService {
 public:
  bool openSensitiveURLWithOptions(const std::string& url, const hvx::ValueDictionary&) override {
    opened.push_back(url);
    return true;
  }
  std::vector<std::string> opened;
};

}  // namespace authentication_test
