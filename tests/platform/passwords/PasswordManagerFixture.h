#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>

#include "platform/instances/Instances.h"
#include "platform/keychain/CredentialStore.h"
#include "platform/keychain/SettableProtectionState.h"
#include "platform/keychain/SharedCredentialStore.h"
#include "platform/log/Logger.h"
#include "platform/log/ScopedLogSink.h"
#include "platform/log/fake/RecordingLogSink.h"
#include "platform/paths/RootDirectory.h"
#include "tests/support/TemporaryDirectory.h"

// A temporary root with a credential store installed as the process's, a recording log, and
// everything put back afterwards. Each test adds the engine it runs on.
class PasswordManagerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    hvx::Logger::shared().setStandardErrorLoggingEnabled(false);
    temporaryRoot_ = hvx::test::TemporaryRoot::withoutLayout("hvx-passwords");
    ASSERT_TRUE(temporaryRoot_->ready());
    root_ = temporaryRoot_->path();
    openStore();
  }
  void TearDown() override {
    hvx::Instances::resetForTesting();
    platform::SharedCredentialStore::install(nullptr);
    store_.reset();
    temporaryRoot_.reset();
    hvx::Logger::shared().resetSettingsForTesting();
  }

  // (Re)opens the store on the root's state directory, as a restarted daemon would.
  void openStore() {
    platform::SharedCredentialStore::install(nullptr);
    store_.reset();
    std::string error;
    store_ = platform::CredentialStore::open(root_ / "state", lockState_, &error);
    ASSERT_NE(store_, nullptr) << error;
    platform::SharedCredentialStore::install(store_);
  }

  std::unique_ptr<hvx::test::TemporaryRoot> temporaryRoot_;
  std::filesystem::path root_;
  std::shared_ptr<platform::SettableProtectionState> lockState_ =
      std::make_shared<platform::SettableProtectionState>();
  std::shared_ptr<platform::CredentialStore> store_;
  std::shared_ptr<hvx::RecordingLogSink> log_ = std::make_shared<hvx::RecordingLogSink>();
  hvx::ScopedLogSink scoped_{log_};
};
