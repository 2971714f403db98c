#pragma once

#include <gtest/gtest.h>

#include <ctime>
#include <memory>
#include <vector>

#include "HVXAgent/metrics/HVXQMTLogging.h"
#include "platform/instances/Instances.h"
#include "platform/metrics/fake/RecordingMetricsLibrary.h"
#include "platform/metrics/fake/RecordingRQMExchange.h"
#include "platform/runtime/Clock.h"
#include "platform/runtime/TestEngine.h"

namespace hvxtest {

// A date (seconds since 2001) from a GMT calendar date and time.
inline double gmtDate(int year, int month, int day, int hour, int minute, int second = 0) {
  std::tm fields{};
  fields.tm_year = year - 1900;
  fields.tm_mon = month - 1;
  fields.tm_mday = day;
  fields.tm_hour = hour;
  fields.tm_min = minute;
  fields.tm_sec = second;
  return platform::Clock::dateFromUnixTime(static_cast<double>(timegm(&fields)));
}

// The metrics object on the test engine, reporting to a recording metrics library and a
// recording radio-manager exchange. The calendar starts on an even GMT day at noon, where the
// relay-event sampling lets the initiator report.
class QMTLoggingFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    hvx::Instances::installForTesting<HVXRQMExchange>(exchange_);
    engine_.setWallClock(gmtDate(2024, 3, 14, 12, 0));
    logging_ = makeLogging(library_);
  }

  void TearDown() override {
    logging_.reset();
    hvx::Instances::resetForTesting();
  }

  std::shared_ptr<hvx::metrics::HVXQMTLogging> makeLogging(std::shared_ptr<platform::MetricsLibrary> library) {
    return hvx::metrics::HVXQMTLogging::create(std::move(library), [this] { return internalInstall_; });
  }

  // Runs the queued work and gives what the metrics service received so far.
  std::vector<platform::RecordedMetric> drain() {
    engine_.runReady();
    return library_->submitted();
  }

  platform::TestEngine engine_;
  std::shared_ptr<platform::RecordingMetricsLibrary> library_ = std::make_shared<platform::RecordingMetricsLibrary>();
  std::shared_ptr<platform::RecordingRQMExchange> exchange_ = std::make_shared<platform::RecordingRQMExchange>();
  bool internalInstall_ = false;
  std::shared_ptr<hvx::metrics::HVXQMTLogging> logging_;
};

}  // namespace hvxtest
