#pragma once

#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "HVXAgent/registration/HVXVexloRegistrationKeychainManager.h"
#include "HVXAgent/registration/RegistrationNotifyPoster.h"
#include "HVXAgent/registration/api/HVXVexloRegistration.h"
#include "HVXAgent/registration/api/RegistrationDeviceSupport.h"
#include "HVXAgent/registration/api/RegistrationPasswordManager.h"
#include "platform/instances/Instances.h"
#include "platform/keychain/CredentialStore.h"
#include "platform/keychain/SettableProtectionState.h"
#include "platform/keychain/SharedCredentialStore.h"
#include "platform/log/ScopedLogSink.h"
#include "platform/log/fake/RecordingLogSink.h"
#include "platform/paths/RootDirectory.h"
#include "platform/value/Value.h"
#include "tests/support/TemporaryDirectory.h"

namespace registration_test {

// Device facts a test sets by hand.
class FakeDeviceSupport : public hvx::registration::RegistrationDeviceSupport {
 public:
  bool supportsSMSIdentification() override { return smsIdentification; }
  bool supportsSMS() override { return sms; }
  std::optional<std::string> telephoneNumber() override { return number; }
  bool SIMInserted() override { return simInserted; }
  bool requiresSIMInserted() override { return requiresSIM; }
  std::optional<std::string> deviceName() override { return name; }

  bool smsIdentification = false;
  bool sms = false;
  std::optional<std::string> number;
  bool simInserted = false;
  bool requiresSIM = false;
  std::optional<std::string> name;
};

// A password manager holding tokens in memory and recording every request.
class FakePasswordManager : public hvx::registration::RegistrationPasswordManager {
 public:
  struct SetRequest {
    std::optional<std::string> profileID;
    std::string username;
    std::string service;
    std::optional<std::string> token;
    bool waited;
  };

  std::optional<hvx::registration::FetchedAuthToken> fetchAuthTokenForProfileIDUsernameService(
      const std::optional<std::string>& profileID, const std::string& username, const std::string& service) override {
    fetches.push_back(username + "|" + service + "|" + profileID.value_or("(none)"));
    if (!answers) return std::nullopt;
    return answer;
  }
  bool setAuthTokenForProfileIDUsernameServiceAuthTokenSelfHandleAccountStatus(
      const std::optional<std::string>& profileID, const std::string& username, const std::string& service,
      const std::optional<hvx::SensitiveString>& token, const std::optional<std::string>&, int64_t) override {
    sets.push_back({profileID, username, service, token ? std::optional<std::string>(token->value()) : std::nullopt, true});
    return answers;
  }
  void setAuthTokenWithoutWaiting(const std::optional<std::string>& profileID, const std::string& username,
                                  const std::string& service, const std::optional<hvx::SensitiveString>& token,
                                  const std::optional<std::string>&, int64_t, SetCompletion completion) override {
    sets.push_back({profileID, username, service, token ? std::optional<std::string>(token->value()) : std::nullopt, false});
    completion(profileID.value_or(""), username, answers);
  }

  bool answers = true;
  hvx::registration::FetchedAuthToken answer;
  std::vector<std::string> fetches;
  std::vector<SetRequest> sets;
};

// A root with a credential store, the keychain store as the shared instance, fake neighbours
// and a recorder of the change notifications and of the log.
class RegistrationEnvironment {
 public:
  RegistrationEnvironment() {
    openStore();
    installStore();
    hvx::Instances::installForTesting<hvx::registration::RegistrationDeviceSupport>(device_);
    hvx::Instances::installForTesting<hvx::registration::RegistrationPasswordManager>(passwords_);
    hvx::registration::setNotifyPoster([this](std::string_view name) {
      std::lock_guard<std::mutex> guard(mutex_);
      posted_.emplace_back(name);
    });
  }
  ~RegistrationEnvironment() {
    hvx::Instances::resetForTesting();
    hvx::registration::setNotifyPoster({});
    platform::SharedCredentialStore::install(nullptr);
  }

  // A new credential-store object on the same files, as a fresh process would open.
  void openStore() {
    store_ = platform::CredentialStore::open(platform::RootDirectory::state(), lockState_);
    ASSERT_NE(store_, nullptr);
    platform::SharedCredentialStore::install(store_);
  }

  // Forgets every instance (the keychain store's copy included) and reopens the credential
  // store: what a restart on the same root sees.
  void restart() {
    hvx::Instances::resetForTesting();
    openStore();
    installStore();
    hvx::Instances::installForTesting<hvx::registration::RegistrationDeviceSupport>(device_);
    hvx::Instances::installForTesting<hvx::registration::RegistrationPasswordManager>(passwords_);
  }

  // The registration subsystem's store as the shared instance, made on first use.
  static void installStore() {
    hvx::Instances::installFactoryForTesting<HVXVexloRegistrationKeychainManager>(
        [] { return hvx::registration::HVXVexloRegistrationKeychainManager::create(); });
  }

  // A restart of a device that has not been unlocked since it started: class C is unavailable.
  void restartBeforeFirstUnlock() {
    lockState_ = std::make_shared<platform::SettableProtectionState>(
        platform::SettableProtectionState::LockState::beforeFirstUnlock);
    restart();
  }

  std::shared_ptr<hvx::registration::HVXVexloRegistrationKeychainManager> keychain() {
    return std::dynamic_pointer_cast<hvx::registration::HVXVexloRegistrationKeychainManager>(
        HVXVexloRegistrationKeychainManager::sharedInstance());
  }

  // Blob writes so far, counted by the line each write begins with.
  size_t blobWrites() const {
    size_t count = 0;
    for (const hvx::LogRecord& record : log_->records()) {
      if (record.text.find("** Saving registration data to keychain: Begin **") != std::string::npos) ++count;
    }
    return count;
  }
  bool logged(std::string_view text) const { return log_->containsText(text); }

  size_t postedCount() {
    std::lock_guard<std::mutex> guard(mutex_);
    return posted_.size();
  }
  std::vector<std::string> posted() {
    std::lock_guard<std::mutex> guard(mutex_);
    return posted_;
  }

  // The bytes of the credential-store item, none when it is not there.
  std::optional<hvx::Data> item(const std::string& service, const std::string& account) {
    hvx::Data data;
    if (store_->get(service, account, std::nullopt, &data) != platform::KeychainStatus::success) return std::nullopt;
    return data;
  }
  void putItem(const std::string& service, const std::string& account, const hvx::Data& bytes) {
    ASSERT_EQ(store_->set(service, account, std::string("vexlo"), bytes), platform::KeychainStatus::success);
  }

  const std::filesystem::path& root() const { return root_.path(); }
  platform::CredentialStore& store() { return *store_; }
  platform::SettableProtectionState& lockState() { return *lockState_; }
  std::shared_ptr<platform::SettableProtectionState> lockStatePointer() { return lockState_; }
  FakeDeviceSupport& device() { return *device_; }
  FakePasswordManager& passwords() { return *passwords_; }
  hvx::RecordingLogSink& log() { return *log_; }

 private:
  hvx::test::TemporaryRoot root_{"hvx-registration"};
  std::shared_ptr<hvx::RecordingLogSink> log_ = std::make_shared<hvx::RecordingLogSink>();
  hvx::ScopedLogSink logScope_{log_};
  std::shared_ptr<platform::SettableProtectionState> lockState_ =
      std::make_shared<platform::SettableProtectionState>();
  std::shared_ptr<platform::CredentialStore> store_;
  std::shared_ptr<FakeDeviceSupport> device_ = std::make_shared<FakeDeviceSupport>();
  std::shared_ptr<FakePasswordManager> passwords_ = std::make_shared<FakePasswordManager>();
  std::mutex mutex_;
  std::vector<std::string> posted_;
};

inline hvx::Data bytes(std::string_view text) { return hvx::Data(text.begin(), text.end()); }

// A dictionary form that reads as a registered record: every required key and a certificate
// with URIs. `mainID` and `type` pick the identity, `service` the service type's name.
inline hvx::ValueDictionary recordDictionary(std::string mainID = "someone@example.com", int64_t type = 1,
                                             std::string service = "Qalmo") {
  return hvx::ValueDictionary{
      {"push-token", bytes("push-token-0123456789abcdef")},
      {"registration-date", hvx::Date{725000000.5}},
      {"invitation-version", int64_t{4}},
      {"hvx-version", int64_t{1}},
      {"identity-version", int64_t{2}},
      {"environment", "production"},
      {"main-id", std::move(mainID)},
      {"uris", hvx::Value::Array{"mailto:someone@example.com", "tel:+15550109999"}},
      {"hvx-registration-cert", bytes("registration-certificate")},
      {"type", type},
      {"service", std::move(service)},
  };
}

// The credential-store item of the current blob version.
inline constexpr const char* kBlobService = "com.vexlo.pellux";
inline constexpr const char* kBlobAccount = "registrationV1";

// A registered account record of `service` for `login`, its URIs just mailto:login.
inline std::shared_ptr<HVXVexloRegistration> accountRecord(const std::string& login, const std::string& service = "Qalmo") {
  hvx::ValueDictionary dictionary = recordDictionary(login, 1, service);
  dictionary.set("uris", hvx::Value::Array{"mailto:" + login});
  return HVXVexloRegistration::initWithDictionary(hvx::Value(dictionary));
}

// The main IDs of `records`, in order.
inline std::vector<std::string> mainIDs(const std::vector<std::shared_ptr<HVXVexloRegistration>>& records) {
  std::vector<std::string> out;
  for (const auto& record : records) out.push_back(record->mainID().value_or("(none)"));
  return out;
}

inline hvx::Value::Array listOf(const std::vector<std::string>& items) {
  hvx::Value::Array out;
  for (const std::string& item : items) out.emplace_back(item);
  return out;
}

}  // namespace registration_test
