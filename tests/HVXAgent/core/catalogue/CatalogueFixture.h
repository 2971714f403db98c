#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/core/HVXDServiceController.h"
#include "platform/foundation/HVXServiceProperties.h"
#include "platform/instances/Instances.h"
#include "platform/log/LogLevel.h"
#include "platform/log/Logger.h"
#include "platform/log/ScopedLogSink.h"
#include "platform/log/fake/RecordingLogSink.h"
#include "platform/plist/XmlPlistWriter.h"
#include "platform/prefs/QLPreferences.h"
#include "platform/prefs/SharedPreferenceStore.h"
#include "tests/HVXAgent/pairing/FakePairingManager.h"
#include "tests/support/TemporaryDirectory.h"

namespace catalogue_test {

using hvx::Value;
using hvx::ValueDictionary;

inline constexpr const char* kSubServicesDomain = "com.vexlo.hvx.subservices";
inline constexpr const char* kMultiplex = "com.vexlo.private.ferrix.multiplex1";

// A definition with the two required keys and any further properties.
inline ValueDictionary definition(const std::string& identifier, const std::string& topic,
                                  std::initializer_list<ValueDictionary::Entry> more = {}) {
  ValueDictionary d;
  d.set(std::string(HVXServicePropertyIdentifier), Value(identifier));
  d.set(std::string(HVXServicePropertyPushTopic), Value(topic));
  for (const auto& entry : more) d.set(entry.first, entry.second);
  return d;
}

// Turns a property constant into the std::string a dictionary entry needs; a string_view does not
// convert to one implicitly.
inline std::string key(std::string_view k) { return std::string(k); }

// One notification the registry posted.
struct PostedNotification {
  std::string name;
  std::optional<ValueDictionary> userInfo;
};

// A temporary root with conf/services/ written by the test, the fake pairing manager installed,
// the log and the posted notifications recorded.
class CatalogueFixture : public ::testing::Test {
 protected:
  // A failed root check returns from SetUp at once. GoogleTest then skips the test body but still
  // runs TearDown, which therefore has to work without a poster installed.
  void SetUp() override {
    hvx::Logger::shared().setStandardErrorLoggingEnabled(false);
    ASSERT_TRUE(root_.ready());
    hvx::Instances::installForTesting<HVXPairingManager>(pairing_);
    hvx::core::HVXDServiceController::setNotificationPoster(
        [this](std::string_view name, const hvx::core::HVXDServiceController&,
               const std::optional<ValueDictionary>& info) {
          // The lock is shared with posted(), so a notification may arrive on another thread while
          // the test copies the list.
          std::lock_guard<std::mutex> lock(postedMutex_);
          posted_.push_back({std::string(name), info});
        });
  }
  void TearDown() override {
    // The poster holds a raw pointer to this fixture, so it has to go before the fixture is
    // destroyed.
    hvx::core::HVXDServiceController::setNotificationPoster(nullptr);
    hvx::Instances::resetForTesting();
    platform::SharedPreferenceStore::install(nullptr);
    hvx::Logger::shared().resetSettingsForTesting();
  }

  void writeDefinition(const std::string& file, const ValueDictionary& d) { writeValue(file, Value(d)); }
  void writeValue(const std::string& file, const Value& value) {
    std::filesystem::path dir = root_.path() / "conf" / "services";
    std::filesystem::create_directories(dir);
    hvx::PlistEncodeResult encoded = hvx::XmlPlistWriter::encode(value);
    ASSERT_TRUE(encoded) << encoded.error;
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before the helper returns.
    std::ofstream(dir / file, std::ios::binary)
        .write(reinterpret_cast<const char*>(encoded.bytes->data()), static_cast<std::streamsize>(encoded.bytes->size()));
  }

  // The registry as the daemon makes it at start.
  std::shared_ptr<hvx::core::HVXDServiceController> start() { return hvx::core::HVXDServiceController::create(); }
  // A new process on the same root: forget the preference cache, then start again.
  std::shared_ptr<hvx::core::HVXDServiceController> restart() {
    platform::SharedPreferenceStore::install(nullptr);
    return start();
  }

  // A nullopt argument leaves its key out of the written values, which lets a test store a version
  // without a map or the reverse.
  void storeSubServices(const std::optional<Value>& version, const std::optional<Value>& map) {
    ValueDictionary toSet;
    if (version) toSet.set("Version", *version);
    if (map) toSet.set("SubServicesMap", *map);
    ASSERT_TRUE(QLSetDomainValues(kSubServicesDomain, toSet, {}));
  }
  ValueDictionary storedSubServices() {
    platform::SharedPreferenceStore::install(nullptr);  // read what is on disk
    return QLCopyDomainValues(kSubServicesDomain);
  }

  // Counts records whose text contains the given part, with case respected; without a level,
  // records of every level count.
  size_t logLinesContaining(std::string_view text, std::optional<hvx::LogLevel> level = std::nullopt) const {
    size_t count = 0;
    for (const auto& record : log_->records()) {
      if (level && record.level != *level) continue;
      if (record.text.find(text) != std::string::npos) ++count;
    }
    return count;
  }
  size_t warningsContaining(std::string_view text) const { return logLinesContaining(text, hvx::LogLevel::Warning); }

  std::vector<PostedNotification> posted() {
    std::lock_guard<std::mutex> lock(postedMutex_);
    return posted_;
  }

  // Members are built in this order and destroyed in reverse: log_ has to stand before scopedLog_,
  // which is constructed from it.
  hvx::test::TemporaryRoot root_;
  std::shared_ptr<hvx::test::FakePairingManager> pairing_ = std::make_shared<hvx::test::FakePairingManager>();
  std::shared_ptr<hvx::RecordingLogSink> log_ = std::make_shared<hvx::RecordingLogSink>();
  hvx::ScopedLogSink scopedLog_{log_};
  std::mutex postedMutex_;
  std::vector<PostedNotification> posted_;
};

}  // namespace catalogue_test
