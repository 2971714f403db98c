#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>

#include "platform/log/Logger.h"
#include "platform/log/ScopedLogSink.h"
#include "platform/log/fake/RecordingLogSink.h"
#include "platform/paths/RootDirectory.h"
#include "tests/support/TemporaryDirectory.h"

// A logger with a recording sink, no stderr output and its start-up settings; restored in
// TearDown. With a root: a fresh temporary root directory (no layout), removed afterwards.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hvx::Logger::shared().resetSettingsForTesting();
    hvx::Logger::shared().setStandardErrorLoggingEnabled(false);
  }
  void TearDown() override {
    hvx::Logger::shared().resetSettingsForTesting();
    temporaryRoot_.reset();
  }

  void useTemporaryRoot() {
    temporaryRoot_ = hvx::test::TemporaryRoot::withoutLayout("hvx-log");
    root_ = temporaryRoot_->path();
    ASSERT_TRUE(temporaryRoot_->ready());
  }

  void enableLegacyLog() {
    useTemporaryRoot();
    std::string error;
    ASSERT_TRUE(hvx::Logger::shared().setLegacyLoggingEnabled(true, &error)) << error;
  }

  std::shared_ptr<hvx::RecordingLogSink> recording_ = std::make_shared<hvx::RecordingLogSink>();
  hvx::ScopedLogSink scoped_{recording_};
  std::unique_ptr<hvx::test::TemporaryRoot> temporaryRoot_;
  std::filesystem::path root_;
};
