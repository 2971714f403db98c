#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "HVXAgent/authentication/api/HVXVexloIDRegistrationCenter.h"
#include "HVXAgent/authentication/api/HVXVexloSMSRegistrationCenter.h"
#include "HVXAgent/regcontroller/api/HVXVexloHeartbeatCenter.h"
#include "HVXAgent/regcontroller/api/HVXVexloRegistrationController.h"
#include "HVXAgent/registration/api/HVXVexloRegistration.h"
#include "HVXAgent/registration/api/HVXVexloRegistrationKeychainManager.h"
#include "HVXAgent/registration/api/RegistrationPasswordManager.h"
#include "platform/notifications/ListenerList.h"
#include "tests/HVXAgent/authentication/fakes/QuietIDRegistrationCenter.h"
#include "tests/HVXAgent/authentication/fakes/QuietSMSRegistrationCenter.h"
#include "tests/HVXAgent/regcontroller/fakes/StubHVXRegistrationCenter.h"

namespace regcontroller_test {

using Registration = std::shared_ptr<HVXVexloRegistration>;

// Every call the fakes below receive, in order, as "<who>.<operation>".
struct Journal {
  std::vector<std::string> calls;
  // Runs parallel to calls: records[i] belongs to calls[i]. Adding through note() and emptying
  // through clear() keeps the two the same length.
  std::vector<Registration> records;  // the record of each call (null for none)
  void note(std::string call, Registration record = nullptr) {
    calls.push_back(std::move(call));
    records.push_back(std::move(record));
  }
  void clear() {
    calls.clear();
    records.clear();
  }
};

// The device registration center, answering what the test scripts.
class ScriptedHVXCenter final : public hvx::testing::StubHVXRegistrationCenter {
 public:
  // Keeps only a reference, so the journal must outlive this center.
  explicit ScriptedHVXCenter(Journal& journal) : journal_(journal) {}
  void addListener(const std::shared_ptr<HVXVexloHVXRegistrationCenterListener>& listener) override {
    journal_.note("hvx.addListener");
    listeners.add(listener);
  }
  // Removal is carried out but not noted, so it does not appear among the journal's calls.
  void removeListener(const HVXVexloHVXRegistrationCenterListener* listener) override { listeners.remove(listener); }
  // The call is noted whether or not it is accepted, so a test of a refusal can still see that the
  // controller asked.
  bool authenticateRegistration(const Registration& r) override {
    journal_.note("hvx.authenticateRegistration", r);
    return accepts;
  }
  bool sendRegistration(const Registration& r) override {
    journal_.note("hvx.sendRegistration", r);
    return accepts;
  }
  bool sendDeregistration(const Registration& r) override {
    journal_.note("hvx.sendDeregistration", r);
    return accepts;
  }
  void cancelActionsForRegistrationInfo(const Registration& r) override { journal_.note("hvx.cancelActions", r); }
  // The completion is dropped and never called, and the answer is true whatever accepts says. A
  // test can check that the query was made and whether a prompt was allowed, but gets no result
  // from it.
  bool queryValidatedEmailsForRegistrationAllowPasswordPromptCompletionBlock(const Registration& r, bool prompt,
                                                                             ValidatedEmailsCompletion) override {
    journal_.note(prompt ? "hvx.queryValidatedEmails(prompt)" : "hvx.queryValidatedEmails", r);
    return true;
  }
  void reportSpamWithMessagesSelfURIRegistration(const hvx::Value::Array& messages, const std::string& selfURI,
                                                 const Registration& r) override {
    journal_.note("hvx.reportSpam " + std::to_string(messages.size()) + " " + selfURI, r);
  }
  void reportQalmoUnknownSenderMessageIDMessageServerTimestampSelfURIRegistration(
      const std::string& sender, const std::string& messageID, const hvx::Value& timestamp, const std::string& selfURI,
      const Registration& r) override {
    journal_.note("hvx.reportUnknownSender " + sender + " " + messageID + " " + timestamp.description() + " " + selfURI,
                  r);
  }

  // Shared by authentication, registration and deregistration; set to false, it makes the center
  // refuse all three.
  bool accepts = true;
  // Public so that a test can play the center's results to whoever has been added.
  hvx::ListenerList<HVXVexloHVXRegistrationCenterListener> listeners;

 private:
  Journal& journal_;
};

class ScriptedIDCenter final : public hvx::authentication::testing::QuietIDRegistrationCenter {
 public:
  explicit ScriptedIDCenter(Journal& journal) : journal_(journal) {}
  void addListener(const std::shared_ptr<HVXVexloIDRegistrationCenterListener>& listener) override {
    journal_.note("id.addListener");
    listeners.add(listener);
  }
  void removeListener(const HVXVexloIDRegistrationCenterListener* listener) override { listeners.remove(listener); }
  // Always accepts; unlike the device registration center, this fake has no switch for refusing.
  bool authenticateRegistration(const Registration& r) override {
    journal_.note("id.authenticateRegistration", r);
    return true;
  }
  bool authenticateRegistrationForceNewToken(const Registration& r, bool forceNewToken) override {
    // Only a forced new token is marked. With false the entry is the same as that of
    // authenticateRegistration(), so the journal cannot tell these two calls apart.
    journal_.note(forceNewToken ? "id.authenticateRegistration(newToken)" : "id.authenticateRegistration", r);
    return true;
  }
  void queryInitialInvitationContextForRegistration(const Registration& r) override {
    journal_.note("id.queryInitialInvitationContext", r);
  }
  void cancelActionsForRegistrationInfo(const Registration& r) override { journal_.note("id.cancelActions", r); }

  hvx::ListenerList<HVXVexloIDRegistrationCenterListener> listeners;

 private:
  Journal& journal_;
};

class ScriptedSMSCenter final : public hvx::authentication::testing::QuietSMSRegistrationCenter {
 public:
  explicit ScriptedSMSCenter(Journal& journal) : journal_(journal) {}
  void addListener(const std::shared_ptr<HVXVexloSMSRegistrationCenterListener>& listener) override {
    journal_.note("sms.addListener");
    listeners.add(listener);
  }
  void removeListener(const HVXVexloSMSRegistrationCenterListener* listener) override { listeners.remove(listener); }
  // There is no return value to script: the outcome of an identification can only be given through
  // listeners.
  void sendRegistration(const Registration& r) override { journal_.note("sms.sendRegistration", r); }
  void cancelActionsForRegistrationInfo(const Registration& r) override { journal_.note("sms.cancelActions", r); }
  void resetSMSCounter() override { journal_.note("sms.resetSMSCounter"); }

  hvx::ListenerList<HVXVexloSMSRegistrationCenterListener> listeners;

 private:
  Journal& journal_;
};

class RecordingHeartbeat final : public ::HVXVexloHeartbeatCenter {
 public:
  explicit RecordingHeartbeat(Journal& journal) : journal_(journal) {}
  // The only heartbeat call that is journaled; the others do nothing or return a fixed value.
  void updateHeartbeat() override { journal_.note("heartbeat.updateHeartbeat"); }
  void checkHeartbeat() override {}
  double registrationHBI() override { return 2592000; }
  void addRegistrationInfo(const Registration&) override {}
  void removeRegistrationInfo(const Registration&) override {}

 private:
  Journal& journal_;
};

// The registration store in memory: certificates per user ID, the one phone-number signature,
// and a count of saves and removals per record.
class MemoryKeychain final : public ::HVXVexloRegistrationKeychainManager {
 public:
  std::vector<Registration> registrations() override { return stored; }
  // Never finds a record, whatever is in stored, so code under test always takes the path for an
  // unknown registration here.
  Registration registrationWithServiceTypeRegistrationTypeValue(const std::optional<std::string>&, int64_t,
                                                                const std::optional<std::string>&) override {
    return nullptr;
  }
  bool addRegistration(const Registration& r) override {
    // Counts every call, including repeated ones. Adding the same record twice leaves one entry in
    // stored and a count of 2.
    ++saves[r.get()];
    // Compares pointers: the same record moves to the end instead of appearing twice, while two
    // separate records with equal contents are both kept.
    std::erase(stored, r);
    stored.push_back(r);
    return true;
  }
  bool removeRegistration(const Registration& r) override {
    // Counted even when the record is not stored; only the return value tells whether something
    // was removed.
    ++removals[r.get()];
    return std::erase(stored, r) > 0;
  }
  bool removeAllRegistrations() override {
    stored.clear();
    return true;
  }
  std::optional<hvx::Data> authenticationCertForID(const std::optional<std::string>& userID) override {
    // A missing user ID and an unknown one both read as no certificate.
    if (!userID) return std::nullopt;
    auto found = certs.find(*userID);
    if (found == certs.end()) return std::nullopt;
    return found->second;
  }
  void setAuthenticationCertForID(const std::optional<hvx::Data>& cert, const std::optional<std::string>& userID) override {
    if (!userID) return;
    if (cert) {
      certs[*userID] = *cert;
    } else {
      // Setting no certificate deletes the entry. Erasing an ID that is not there does nothing.
      certs.erase(*userID);
    }
  }
  std::optional<std::string> smsSignatureAndMainID(std::optional<std::string>* mainID) override {
    // The main ID is written only when a signature exists and the caller passed a place for it;
    // otherwise the caller's variable keeps its value.
    if (signature && mainID) *mainID = signatureMainID;
    return signature;
  }
  void setSMSSignatureMainID(const std::optional<std::string>& newSignature,
                             const std::optional<std::string>& newMainID) override {
    // Signature and main ID are kept as a pair. If either is missing or empty, both are cleared,
    // so a signature without an ID also wipes the pair stored before.
    if (newSignature && !newSignature->empty() && newMainID && !newMainID->empty()) {
      signature = newSignature;
      signatureMainID = newMainID;
    } else {
      signature.reset();
      signatureMainID.reset();
    }
  }
  // Reports success without leaving a trace; only saveToKeychainAtOnce() adds to immediateWrites.
  bool saveToKeychain() override { return true; }
  // Each immediate write, with the status and URIs each stored record had at that moment.
  struct WrittenRecord {
    int64_t status;
    std::vector<std::string> uris;
    // Lets a test compare a whole write with an expected list.
    bool operator==(const WrittenRecord&) const = default;
  };
  bool saveToKeychainAtOnce() override {
    std::vector<WrittenRecord> written;
    // Copies the values, because the records are shared and go on changing; pointers would show
    // their latest state, not the state at this write. A record without URIs is written with an
    // empty list.
    for (const Registration& r : stored) written.push_back({r->registrationStatus(), r->uris().value_or(std::vector<std::string>{})});
    immediateWrites.push_back(std::move(written));
    return true;
  }
  void reloadFromKeychain() override {}

  std::vector<std::vector<WrittenRecord>> immediateWrites;
  std::vector<Registration> stored;
  std::map<std::string, hvx::Data> certs;
  std::optional<std::string> signature;
  std::optional<std::string> signatureMainID;
  // Keyed by the record's address, which does not keep the record alive. A lookup with [] for a
  // record never saved gives 0.
  std::map<const HVXVexloRegistration*, int> saves;
  std::map<const HVXVexloRegistration*, int> removals;
};

// Account tokens by profile ID.
class MemoryPasswords final : public hvx::registration::RegistrationPasswordManager {
 public:
  std::optional<hvx::registration::FetchedAuthToken> fetchAuthTokenForProfileIDUsernameService(
      const std::optional<std::string>& profileID, const std::string&, const std::string&) override {
    // Something is always returned: with no profile ID or no stored token, the answer is there but
    // its token is left unset. User name and service play no part in the lookup.
    hvx::registration::FetchedAuthToken answer;
    if (profileID) {
      auto found = tokens.find(*profileID);
      if (found != tokens.end()) answer.token = hvx::SensitiveString(found->second);
    }
    return answer;
  }
  bool setAuthTokenForProfileIDUsernameServiceAuthTokenSelfHandleAccountStatus(
      const std::optional<std::string>& profileID, const std::string&, const std::string&,
      const std::optional<hvx::SensitiveString>& token, const std::optional<std::string>&, int64_t) override {
    // The one case that fails. Without a profile ID there is no key to store under.
    if (!profileID) return false;
    if (token) {
      tokens[*profileID] = token->value();
    } else {
      // A missing token deletes the stored one and still counts as success.
      tokens.erase(*profileID);
    }
    return true;
  }
  void setAuthTokenWithoutWaiting(const std::optional<std::string>& profileID, const std::string& username,
                                  const std::string& service, const std::optional<hvx::SensitiveString>& token,
                                  const std::optional<std::string>& selfHandle, int64_t status,
                                  SetCompletion completion) override {
    // Stores at once through the waiting variant and runs the completion before returning, so a
    // test needs no engine turn to see the result. Without a profile ID the completion gets an
    // empty ID and false.
    const bool stored = setAuthTokenForProfileIDUsernameServiceAuthTokenSelfHandleAccountStatus(
        profileID, username, service, token, selfHandle, status);
    if (completion) completion(profileID.value_or(""), username, stored);
  }

  std::map<std::string, std::string> tokens;
};

// One controller listener writing what it hears as "<event>" or "<event> <error>".
class RecordingListener : public HVXVexloRegistrationControllerListener {
 public:
  void registrationControllerRegistrationWillStart(HVXVexloRegistrationController&, const Registration& r) override {
    note("willStart", r);
  }
  void registrationControllerRegistrationUpdated(HVXVexloRegistrationController&, const Registration& r) override {
    note("updated", r);
  }
  void registrationControllerDeregistrationWillStart(HVXVexloRegistrationController&, const Registration& r) override {
    note("deregistrationWillStart", r);
  }
  void registrationControllerRegistrationSucceeded(HVXVexloRegistrationController&, const Registration& r) override {
    note("succeeded", r);
  }
  // The error code goes into the event, as in "failed 9"; the additional error information is not
  // kept.
  void registrationControllerRegistrationFailedErrorInfo(HVXVexloRegistrationController&, const Registration& r,
                                                        int64_t error, const hvx::Value&) override {
    note("failed " + std::to_string(error), r);
  }
  void registrationControllerNeedsNewRegistration(HVXVexloRegistrationController&) override { note("needsNew", nullptr); }
  void registrationControllerAllRegistrationsSucceeded(HVXVexloRegistrationController&,
                                                      const std::vector<Registration>& succeeded) override {
    // Notes the event before keeping the list, so a subclass whose note() throws leaves
    // allSucceeded without this entry.
    note("allSucceeded " + std::to_string(succeeded.size()), nullptr);
    allSucceeded.push_back(succeeded);
  }

  std::vector<std::string> events;
  // Parallel to events, with null for those that concern no single record.
  std::vector<Registration> records;
  std::vector<std::vector<Registration>> allSucceeded;

 protected:
  // The single point all callbacks pass through. A subclass overrides it to throw or to remove
  // itself on any event, and calls this version first to keep the recording.
  virtual void note(std::string event, Registration r) {
    events.push_back(std::move(event));
    records.push_back(std::move(r));
  }
};

}  // namespace regcontroller_test
