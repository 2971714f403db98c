#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/delivery/admission/HVXCadenzInterface.h"
#include "platform/instances/Instances.h"
#include "platform/log/RecordingLogSink.h"
#include "platform/log/ScopedLogSink.h"
#include "platform/runtime/Clock.h"
#include "platform/runtime/Queue.h"
#include "platform/runtime/TestEngine.h"
#include "tests/support/ScriptedCadenz.h"

namespace hvx::delivery {

// What one admission question's completion saw.
struct AdmissionResult {
  int calls = 0;
  std::optional<bool> canSend;
  bool onAskingQueue = false;
  bool inline_ = false;  // called before the question returned
};

// Told of resource-availability changes, on the queue it was called on.
class RecordingCadenzDelegate final : public HVXCadenzInterfaceDelegate {
 public:
  void cadenzInterfaceResourceAvailabilityChangedForIdentifiers(::HVXCadenzInterface&,
                                                               const std::vector<std::string>& identifiers) override {
    ++calls;
    onMain = platform::Queue::current().isMain();
    last = identifiers;
  }
  int calls = 0;
  bool onMain = false;
  std::vector<std::string> last{"unset"};
};

// The admission interface on the test engine over a scripted usage-budget service registered
// by name, with the paired device's statistics and the device-switch flag in the test's hands.
class CadenzFixture : public ::testing::Test {
 protected:
  void TearDown() override {
    interface_.reset();
    Instances::resetForTesting();
  }

  // Registers the service (unless `withService` is false) and creates the interface; its first
  // metering pass runs.
  HVXCadenzInterface& created(bool withService = true) {
    if (withService) cadenz_->registerInProcess();
    HVXCadenzInterface::Dependencies dependencies;
    dependencies.isSwapleting = [this] { return swapleting_; };
    dependencies.pairedDeviceStatistics = [this] { return statistics_; };
    interface_ = HVXCadenzInterface::create(std::move(dependencies));
    interface_->setDelegate(delegate_);
    engine_.runReady();
    return *interface_;
  }

  // Asks on the main queue (the test body) and waits, within a real-time bound, for the answer.
  std::shared_ptr<AdmissionResult> ask(std::vector<std::string> values, int64_t priority, bool force = false) {
    auto result = std::make_shared<AdmissionResult>();
    auto returned = std::make_shared<bool>(false);
    const platform::Queue queue = platform::Queue::main();
    HVXCadenzInterface::Completion completion = [result, returned, queue](bool canSend) {
      ++result->calls;
      result->canSend = canSend;
      result->onAskingQueue = queue.isCurrent();
      result->inline_ = !*returned;
    };
    if (force) {
      interface_->forceCheckAvailabilityForValuesPriorityLogStringFromQueueWithCompletionBlock(
          std::move(values), priority, "test", queue, std::move(completion));
    } else {
      interface_->checkAvailabilityForValuesPriorityLogStringFromQueueWithCompletionBlock(
          std::move(values), priority, "test", queue, std::move(completion));
    }
    *returned = true;
    settle(*result);
    return result;
  }

  void settle(const AdmissionResult& result) {
    engine_.runUntil([&] { return result.calls > 0; }, 5.0);
    cadenz_->drain();
    engine_.runReady();
  }

  size_t questionCount() const { return cadenz_->questions().size(); }

  platform::TestEngine engine_;
  std::shared_ptr<RecordingLogSink> log_ = std::make_shared<RecordingLogSink>();
  ScopedLogSink logScope_{log_};
  std::shared_ptr<test::ScriptedCadenz> cadenz_ = std::make_shared<test::ScriptedCadenz>();
  std::shared_ptr<RecordingCadenzDelegate> delegate_ = std::make_shared<RecordingCadenzDelegate>();
  std::shared_ptr<HVXCadenzInterface> interface_;
  bool swapleting_ = false;
  HVXCadenzInterface::Statistics statistics_;
};

}  // namespace hvx::delivery
