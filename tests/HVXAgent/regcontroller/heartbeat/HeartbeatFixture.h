#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string_view>

#include "platform/device/DeviceFactsStore.h"
#include "platform/instances/Instances.h"
#include "platform/log/ScopedLogSink.h"
#include "platform/log/fake/RecordingLogSink.h"
#include "platform/plist/XmlPlistWriter.h"
#include "platform/runtime/TestEngine.h"
#include "platform/serverbag/HVXServerBag.h"
#include "platform/system/QLSystemMonitor.h"
#include "platform/system/QLSystemMonitorState.h"
#include "tests/support/TemporaryDirectory.h"

namespace heartbeat_test {

// The test engine over a temporary root, a system monitor the test wakes, the root's server bag
// and device facts, and the log.
class HeartbeatFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(root_.ready());
    monitor_ = QLSystemMonitor::create(QLSystemMonitorState{}, nullptr);
    hvx::Instances::installForTesting<QLSystemMonitor>(monitor_);
  }
  void TearDown() override { hvx::Instances::resetForTesting(); }

  // Writes conf/ file `name` with `values` as an XML property list.
  void writeConf(const std::filesystem::path& file, const hvx::ValueDictionary& values) {
    std::filesystem::create_directories(file.parent_path());
    hvx::test::writeFile(file, *hvx::XmlPlistWriter::encode(hvx::Value(values)).bytes);
  }
  // The directory server's bag, loaded (the reload announced).
  void setBag(const hvx::ValueDictionary& values) {
    writeConf(HVXServerBag::pathForBagType(0), values);
    ASSERT_TRUE(HVXServerBag::sharedInstance()->forceBagLoad());
    engine_.runReady();
  }
  // A device that identifies its number by SMS, with or without a SIM.
  void setSIMInserted(bool inserted) {
    writeConf(root_.path() / "conf" / "device.plist",
              hvx::ValueDictionary{{"supportsSMSIdentification", true}, {"requiresSIMInserted", true},
                                   {"SIMInserted", inserted}});
    platform::DeviceFactsStore::shared()->reload();
  }
  // The device slept `seconds` of wall-clock time (the monotonic clock stood still) and woke.
  void sleepAndWake(double seconds) {
    engine_.setWallClock(platform::Clock::now() + seconds);
    monitor_->wake();
    engine_.runReady();
  }

  size_t loggedCount(std::string_view text) const {
    size_t count = 0;
    for (const hvx::LogRecord& record : log_->records()) {
      if (record.toStructuredLog && record.text.find(text) != std::string::npos) ++count;
    }
    return count;
  }

  platform::TestEngine engine_;
  hvx::test::TemporaryRoot root_{"hvx-heartbeat"};
  std::shared_ptr<hvx::RecordingLogSink> log_ = std::make_shared<hvx::RecordingLogSink>();
  hvx::ScopedLogSink logScope_{log_};
  std::shared_ptr<QLSystemMonitor> monitor_;
};

}  // namespace heartbeat_test
