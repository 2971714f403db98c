#pragma once

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/authentication/api/HVXVexloIDRegistrationCenter.h"
#include "platform/system/QLSystemMonitor.h"
#include "tests/HVXAgent/authentication/fakes/QuietIDRegistrationCenter.h"
#include "tests/HVXAgent/lifecycle/LifecycleFixture.h"

namespace lifecycle_test {

// An authentication center that notes each vetting and unlink request as "validate <alias>" /
// "unlink <alias>" and answers as the test says.
class VettingCenter final : public hvx::authentication::testing::QuietIDRegistrationCenter {
 public:
  void addListener(const std::shared_ptr<HVXVexloIDRegistrationCenterListener>&) override {}
  void removeListener(const HVXVexloIDRegistrationCenterListener*) override {}
  bool authenticateRegistration(const Registration&) override { return true; }
  void queryInitialInvitationContextForRegistration(const Registration&) override {}
  void cancelActionsForRegistrationInfo(const Registration&) override {}
  bool validateEmailForRegistration(const std::string& email, const Registration& record) override {
    requests.push_back("validate " + email);
    records.push_back(record);
    return starts;
  }
  bool unlinkHandleForRegistration(const std::string& handle, const Registration& record) override {
    requests.push_back("unlink " + handle);
    records.push_back(record);
    return starts;
  }
  bool validateRegionPhoneNumberForRegistration(const std::string& regionID, const std::string& phoneNumber,
                                                const Registration& record) override {
    requests.push_back("region " + regionID + " " + phoneNumber);
    records.push_back(record);
    return starts;
  }
  bool starts = true;
  std::vector<std::string> requests;
  std::vector<Registration> records;
};

// The real alias and identity-upkeep operations over the recording groups of the lifecycle
// fixture (requests, activation and dependent checks record into `later`), a vetting center
// and a system monitor whose first unlock a test chooses.
class AliasesFixture : public LifecycleFixture {
 protected:
  std::shared_ptr<hvx::lifecycle::LifecycleRegistrationSide> makeSide() override {
    return hvx::lifecycle::LifecycleRegistrationSide::create(
        nullptr, std::make_unique<RecordingDependentCheckOperations>(later),
        std::make_unique<RecordingActivationOperations>(later), std::make_unique<RecordingRequestOperations>(later));
  }

  void SetUp() override {
    LifecycleFixture::SetUp();
    hvx::Instances::installForTesting<::HVXVexloIDRegistrationCenter>(center);
    setUnlockedSinceBoot(true);
  }

  void setUnlockedSinceBoot(bool unlocked) {
    QLSystemMonitorState state;
    state.unlockedSinceBoot = unlocked;
    state.setup = true;
    hvx::Instances::installForTesting<QLSystemMonitor>(QLSystemMonitor::create(state, nullptr));
  }

  void setSupportsSMS(bool sms) {
    const std::filesystem::path file = root_.path() / "conf" / "device-facts.plist";
    hvx::test::writeFile(file, *hvx::XmlPlistWriter::encode(Value(ValueDictionary{{"supportsSMS", Value(sms)}})).bytes);
    hvx::Instances::installForTesting<PXDeviceSupport>(
        std::make_shared<PXDeviceSupport>(std::make_shared<platform::DeviceFactsStore>(file)));
  }

  hvx::lifecycle::LaterRegistrationOperations& ops() { return *side->parts().later; }

  // A Vexlo ID account on messaging holding `entries`, whose record of type 1 is in
  // `recordStatus` (8 registered with a certificate, 6 authenticated, 5 authenticating) with
  // `uris`, and whose registration is `active`.
  std::shared_ptr<Account> accountWith(Value::Array entries, int64_t recordStatus = 8,
                                       std::vector<std::string> uris = {}, bool active = true,
                                       std::optional<std::vector<std::string>> vetted = std::nullopt) {
    auto account = accountWithRecord(recordStatus, 1);
    // Set after creation: the account's clean-up at creation drops unvalidated entries.
    account->setObjectForKey(Value(std::move(entries)), k(kHVXServiceDefaultsAliasesKey));
    if (vetted) {
      Value::Array list;
      for (const std::string& alias : *vetted) list.emplace_back(alias);
      account->setObjectForKey(Value(list), k(kHVXServiceDefaultsVettedAliasesKey));
    }
    if (recordStatus == 8) account->registration()->setRegistrationCert(hvx::Data{1, 2, 3});
    if (!uris.empty()) account->registration()->setUris(uris);
    account->registrationFields().flags.isRegistrationActive = active;
    return account;
  }

  // The stored entries as "<alias> <status>[ error <code>]", entries without an alias as "?".
  static std::vector<std::string> entries(const Account& account) {
    std::vector<std::string> shown;
    const ValueDictionary info = account.accountInfo();
    const Value* list = info.find(kHVXServiceDefaultsAliasesKey);
    for (const Value& entry : list && list->arrayValue() ? *list->arrayValue() : Value::Array()) {
      std::optional<std::string> alias = entry.get<std::string>(kHVXServiceDefaultsAliasKey);
      if (!alias) {
        shown.push_back("?");
        continue;
      }
      std::string line = *alias + " " + std::to_string(entry.get<int64_t>(kHVXServiceDefaultsAliasStatusKey).value_or(99));
      if (auto code = entry.get<int64_t>(kHVXServiceDefaultsAliasValidationErrorCodeKey)) {
        line += " error " + std::to_string(*code);
      }
      shown.push_back(line);
    }
    return shown;
  }

  size_t linesWith(const std::string& text) const {
    size_t n = 0;
    for (const auto& record : log_->records()) n += record.text.find(text) != std::string::npos;
    return n;
  }

  size_t count(const std::string& call) const { return std::count(later->begin(), later->end(), call); }

  std::shared_ptr<VettingCenter> center = std::make_shared<VettingCenter>();
};

}  // namespace lifecycle_test
