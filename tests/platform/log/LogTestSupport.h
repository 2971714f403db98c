#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>

#include "platform/log/Logger.h"
#include "platform/log/RecordingLogSink.h"
#include "platform/log/ScopedLogSink.h"
#include "platform/paths/RootDirectory.h"

// A logger with a recording sink, no stderr output and its start-up settings; restored in
// TearDown. With a root: a fresh temporary root directory, removed afterwards.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hvx::Logger::shared().resetSettingsForTesting();
    hvx::Logger::shared().setStandardErrorLoggingEnabled(false);
  }
  void TearDown() override {
    hvx::Logger::shared().resetSettingsForTesting();
    if (!root_.empty()) {
      platform::RootDirectory::setCurrent({});
      std::filesystem::remove_all(root_);
    }
  }

  void useTemporaryRoot() {
    char templ[] = "/tmp/hvx-log-XXXXXX";
    ASSERT_NE(::mkdtemp(templ), nullptr);
    root_ = templ;
    platform::RootDirectory::setCurrent(root_);
  }

  void enableLegacyLog() {
    useTemporaryRoot();
    std::string error;
    ASSERT_TRUE(hvx::Logger::shared().setLegacyLoggingEnabled(true, &error)) << error;
  }

  std::shared_ptr<hvx::RecordingLogSink> recording_ = std::make_shared<hvx::RecordingLogSink>();
  hvx::ScopedLogSink scoped_{recording_};
  std::filesystem::path root_;
};
