#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HVXAgent/delivery/admission/HVXCadenzInterface.h"
#include "HVXAgent/pairing/api/HVXSwapletHelper.h"
#include "HVXAgent/tunnel/api/HVXUTunController.h"
#include "platform/instances/Instances.h"
#include "platform/log/ScopedLogSink.h"
#include "platform/log/fake/RecordingLogSink.h"
#include "platform/runtime/Clock.h"
#include "platform/runtime/Queue.h"
#include "platform/runtime/TestEngine.h"
#include "tests/HVXAgent/tunnel/fakes/RecordingUTunController.h"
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

// A device switch the test turns on and off.
class SettableSwaplet final : public ::HVXSwapletHelper {
 public:
  bool isSwapleting() const override { return switching; }
  // No switch or reset happens here: each completes at once without an error.
  void initiateSwapletToDeviceWithCBUUIDBroadcasterCompletionBlock(const std::string&, SwitchAnnouncement,
                                                                   Completion completion) override {
    if (completion) completion(std::nullopt);
  }
  void resetCommunicationStateBeforeSwapletWithCompletionBlock(Completion completion) override {
    if (completion) completion(std::nullopt);
  }
  bool switching = false;
};

// The admission interface on the test engine over a scripted usage-budget service registered
// by name, with the paired device's statistics (the tunnel controller's) and the device switch
// (the swaplet helper's) in the test's hands.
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
    Instances::installForTesting<::HVXSwapletHelper>(swaplet_);
    Instances::installForTesting<::HVXUTunController>(tunnel_);
    interface_ = HVXCadenzInterface::create();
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
  std::shared_ptr<SettableSwaplet> swaplet_ = std::make_shared<SettableSwaplet>();
  // The tunnel controller's statistics of the default paired device, as the test sets them.
  std::shared_ptr<hvx::tunnel::testing::RecordingUTunController> tunnel_ =
      std::make_shared<hvx::tunnel::testing::RecordingUTunController>();
  bool& swapleting_ = swaplet_->switching;
  HVXCadenzInterface::Statistics& statistics_ = tunnel_->statistics;
};

}  // namespace hvx::delivery
