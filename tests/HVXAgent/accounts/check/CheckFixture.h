#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "HVXAgent/core/HVXDServiceController.h"
#include "platform/conf/AccountService.h"
#include "platform/conf/AccountServiceComponents.h"
#include "platform/device/DeviceFactsStore.h"
#include "platform/device/PXDeviceSupport.h"
#include "platform/keychain/SharedCredentialStore.h"
#include "platform/plist/XmlPlistWriter.h"
#include "platform/strings/AsciiCase.h"
#include "platform/weaklink/WeakLinkRegistry.h"
#include "tests/HVXAgent/accounts/registry/RegistryFixture.h"

namespace hvx::check_test {

using registry_test::RegistryFixture;
using testing::FakeAccount;

// How the account service answers a look for the primary Nimbro account.
enum class CloudAccount { signedIn, signedOut, unreachable, absent };

// A loaded registry past its start-up checks, over a service catalogue of its own:
//   plain        not Nimbro-based
//   nimbro       Nimbro-based, linked to "linked"
//   linked       not Nimbro-based, linked to "nimbro"
//   nimbroadhoc1 Nimbro-based, ad hoc type 1 (repaired, never signed in)
//   glimmer      Nimbro-based, ad hoc type 2 with the glimmerkey push topic
//   velith       Nimbro-based, ad hoc type 2
//   type5        Nimbro-based, ad hoc type 5
//   pairedonly   Nimbro-based, enabled only while paired
// The registry is the real one; only its accounts are fakes, and the accounts it makes itself
// are fakes too (noted in `created_`). An account's story interleaves what the registry did to
// it (its `calls`) with the registry's client entries that named it, which the registry logs
// ("Client requested enable account with unique ID X ..." becomes "client enable"), so it shows
// the order of adding, enabling, disabling, registering and removing.
class CheckFixture : public RegistryFixture {
 protected:
  void SetUp() override {
    RegistryFixture::SetUp();
    writeService("plain", {});
    writeService("nimbro", {{"NimbroService", Value(true)}, {"LinkedServices", Value(Value::Array{Value("linked")})}});
    writeService("linked", {{"LinkedServices", Value(Value::Array{Value("nimbro")})}});
    writeService("nimbroadhoc1", {{"NimbroService", Value(true)}, {"AdHocServiceType", Value(1)}});
    writeService("glimmer", {{"NimbroService", Value(true)}, {"AdHocServiceType", Value(2)}},
                 "com.vexlo.private.ferrix.glimmerkey");
    writeService("velith", {{"NimbroService", Value(true)}, {"AdHocServiceType", Value(2)}});
    writeService("type5", {{"NimbroService", Value(true)}, {"AdHocServiceType", Value(5)}});
    writeService("pairedonly", {{"NimbroService", Value(true)}, {"EnabledOnlyWhenPaired", Value(true)}});
    catalogue_ = hvx::core::HVXDServiceController::create();
    Instances::installForTesting<HVXDServiceController>(catalogue_);
    services_ = catalogue_->allServices();
    std::sort(services_.begin(), services_.end(),
              [](const auto& a, const auto& b) { return a->identifier() < b->identifier(); });

    platform::SharedCredentialStore::install(nullptr);
    Instances::installForTesting<platform::AccountService>(cloud_);
    setCloud(CloudAccount::signedIn);
    setMultiUser(false);

    newPrimaryAccount = [this](const std::optional<std::string>& login, const std::shared_ptr<HVXDService>& s,
                               int64_t type, const std::optional<ValueDictionary>& config) {
      created_.push_back(s->identifier() + " " + login.value_or("(none)"));
      return std::shared_ptr<::HVXDAccount>(makeAccount(login, s, "new-" + std::to_string(created_.size()), type, config));
    };
    loaded();
    engine_.advance(16.0);  // past the data-migration wait and the first start-up check
    log_->clear();
    daemon_->clear();
  }

  void TearDown() override {
    // Ad hoc accounts point at each other: break the rings so the accounts go.
    for (const auto& account : made_) {
      account->linkedAccountsSource = nullptr;
      account->linkedAccountsValue.clear();
      account->adHocAccountsValue.clear();
    }
    made_.clear();
    RegistryFixture::TearDown();
    platform::SharedCredentialStore::install(nullptr);  // the next test opens its own root's store
  }

  void writeService(const std::string& identifier, std::initializer_list<ValueDictionary::Entry> more,
                    std::optional<std::string> pushTopic = std::nullopt) {
    ValueDictionary d{{"Identifier", Value(identifier)},
                      {"PushTopic", Value(pushTopic.value_or("com.vexlo.test." + identifier))}};
    for (const auto& entry : more) d.set(entry.first, entry.second);
    const std::filesystem::path dir = root_.path() / "conf" / "services";
    std::filesystem::create_directories(dir);
    test::writeFile(dir / (identifier + ".plist"), *XmlPlistWriter::encode(Value(d)).bytes);
  }

  std::shared_ptr<HVXDService> service(const std::string& identifier) const {
    return catalogue_->serviceWithIdentifier(identifier);
  }

  void setCloud(CloudAccount state, const std::string& userName = "primary@example.com") {
    WeakLinkRegistry& links = *WeakLinkRegistry::shared();
    links.unregisterLibrary(platform::AccountService::kLibraryName);
    if (state == CloudAccount::absent) return;
    platform::registerAccountServiceComponents(links);
    if (state == CloudAccount::signedIn) cloud_->signIn(userName);
    if (state == CloudAccount::signedOut) cloud_->signOut();
    cloud_->setReachable(state != CloudAccount::unreachable);
  }

  void setMultiUser(bool multiUser) {
    const std::filesystem::path file = root_.path() / "conf" / "test-device.plist";
    ValueDictionary facts{{"isInMultiUserMode", Value(multiUser)}};
    test::writeFile(file, *XmlPlistWriter::encode(Value(facts)).bytes);
    Instances::installForTesting<PXDeviceSupport>(
        std::make_shared<PXDeviceSupport>(std::make_shared<platform::DeviceFactsStore>(file)));
  }

  // An account in the registry, enabled when asked.
  std::shared_ptr<FakeAccount> add(const std::string& id, const std::string& serviceName, int64_t type,
                                   int64_t status = 5, bool enable = true, const std::string& login = "") {
    auto account = makeAccount(login.empty() ? id + "@example.com" : login, service(serviceName), id, type, {});
    account->registrationStatusValue = status;
    registry_->_addAccount(account);
    if (enable) registry_->_enableAccountWithUniqueID(id);
    account->calls.clear();
    return account;
  }

  std::shared_ptr<FakeAccount> makeAccount(const std::optional<std::string>& login,
                                                  const std::shared_ptr<HVXDService>& service, const std::string& id,
                                                  int64_t type, const std::optional<ValueDictionary>& config) {
    auto account = std::make_shared<FakeAccount>();
    account->uniqueIDValue = id;
    account->serviceValue = service;
    account->accountTypeValue = type;
    account->loginIDValue = login;
    account->accountInfoValue = config.value_or(ValueDictionary());
    // Linked accounts as the account record computes them: same type, login equal ignoring
    // case, on a service linked to the account's service, in the registry now.
    std::weak_ptr<FakeAccount> weak = account;
    account->linkedAccountsSource = [this, weak] {
      std::vector<std::shared_ptr<::HVXDAccount>> linked;
      auto self = weak.lock();
      if (!self || !registry_ || !self->loginIDValue) return linked;
      for (const auto& linkedService : self->serviceValue->linkedServices().value_or(HVXDService::ServiceList())) {
        for (const auto& other : registry_->accountsOnService(linkedService)) {
          if (other->accountType() == self->accountType() && other->loginID() &&
              asciiEqualIgnoringCase(*other->loginID(), *self->loginIDValue)) {
            linked.push_back(other);
          }
        }
      }
      return linked;
    };
    made_.push_back(account);
    return account;
  }

  // The calls that tell an account's story, in order.
  static std::vector<std::string> story(const std::shared_ptr<FakeAccount>& account) {
    static const std::set<std::string> told{"client add",
                                            "client remove",
                                            "client enable",
                                            "client disable",
                                            "activateRegistration",
                                            "deactivateRegistration",
                                            "cleanupAccount",
                                            "registerAccount",
                                            "setupAccountWithCompletionBlock",
                                            "_updateAccountWithAccountInfo",
                                            "_reregisterAndReProvision"};
    std::vector<std::string> calls;
    for (const std::string& call : account->calls) {
      if (told.count(call)) calls.push_back(call);
    }
    return calls;
  }

  bool inRegistry(const std::string& id) const { return registry_->accountWithUniqueID(id) != nullptr; }
  bool enabled(const std::string& id) const { return registry_->isEnabledAccount(id); }

  // The fake accounts the registry holds on the service.
  std::vector<std::shared_ptr<FakeAccount>> onService(const std::string& serviceName) const {
    std::vector<std::shared_ptr<FakeAccount>> found;
    for (const auto& account : registry_->accountsOnService(service(serviceName))) {
      found.push_back(std::dynamic_pointer_cast<FakeAccount>(account));
    }
    return found;
  }

  std::vector<std::string> logTexts() const {
    std::vector<std::string> texts;
    for (const LogRecord& record : log_->records()) texts.push_back(record.text);
    return texts;
  }
  bool logged(const std::string& text) const {
    const std::vector<std::string> texts = logTexts();
    return std::find(texts.begin(), texts.end(), text) != texts.end();
  }

  std::shared_ptr<HVXDServiceController> catalogue_;
  std::shared_ptr<platform::AccountService> cloud_ = std::make_shared<platform::AccountService>();
  std::vector<std::string> created_;  // "service login" of each account the registry created
  std::vector<std::shared_ptr<FakeAccount>> made_;  // every account of the test

 private:
  // "Client requested <verb> account with unique ID <id> (" -> "client <verb>" in that account's calls.
  void noteClientEntry(const std::string& text) {
    static const std::string kPrefix = "Client requested ";
    static const std::string kMiddle = " account with unique ID ";
    if (text.rfind(kPrefix, 0) != 0) return;
    const size_t middle = text.find(kMiddle);
    if (middle == std::string::npos) return;
    const std::string verb = text.substr(kPrefix.size(), middle - kPrefix.size());
    const size_t idStart = middle + kMiddle.size();
    const std::string id = text.substr(idStart, text.find(' ', idStart) - idStart);
    for (const auto& account : made_) {
      if (account->uniqueIDValue == id) account->calls.push_back("client " + verb);
    }
  }

  // Hands each log line to the fixture as it is written, so it lands between the account's calls.
  class ClientEntrySink final : public LogSink {
   public:
    explicit ClientEntrySink(CheckFixture& fixture) : fixture_(fixture) {}
    void write(const LogRecord& record) override { fixture_.noteClientEntry(record.text); }

   private:
    CheckFixture& fixture_;
  };
  ScopedLogSink entryScope_{std::make_shared<ClientEntrySink>(*this)};
};

}  // namespace hvx::check_test
