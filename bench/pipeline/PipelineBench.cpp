// One urgent message through the outgoing router, the message store and the hand-off to the
// account's send path (which takes it and never answers), waited for until the hand-off's code
// 11, against the store call alone waited for until its completion: the router's and the
// hand-off's cost over the committed write both pay for.

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "HVXAgent/accounts/api/HVXDAccountSendMessageContext.h"
#include "HVXAgent/core/HVXDaemonPriorityQueueController.h"
#include "HVXAgent/store/router/HVXDaemonOutgoingRouter.h"
#include "bench/support/BaselineRatioReporter.h"
#include "bench/support/MessageStoreRoot.h"
#include "platform/instances/Instances.h"
#include "tests/HVXAgent/store/router/KeepingSendSide.h"

namespace {

// A root with the class D store, the priority queues and a send path that keeps what it gets.
class BenchPipeline {
 public:
  BenchPipeline() {
    hvx::Instances::installForTesting<hvx::accounts::AccountSendSide>(std::make_shared<hvx::test::KeepingSendSide>());
    queue_ = ::HVXDaemonPriorityQueueController::sharedInstance()->queueForPriority(300);
    context_ = std::make_shared<HVXDAccountSendMessageContext>();
    context_->setServiceIdentifier(std::string("com.vexlo.private.bench"));
    context_->setIsRegistrationActive(true);
    context_->setDataProtectionClass(2);
    // The database is opened and set up by the first write, outside the measured loop.
    auto first = next();
    runAndWait([&](auto signal) {
      store_->storeOutgoingMessageWithSendParametersGuidCanSendCanBypassSimilarMessagesFromQueueCompletionBlock(
          *first, *first->identifier(), true, true, queue_, [signal](const std::string&, bool, bool) { signal(); });
    });
  }

  std::shared_ptr<HVXSendParameters> next() {
    auto parameters = std::make_shared<HVXSendParameters>();
    parameters->setData(hvx::Data(256, 7));
    parameters->setDestinations(std::vector<std::string>{"tel:+15550001"});
    parameters->setAccountUUID(std::string("account"));
    parameters->setIdentifier("bench-" + std::to_string(++counter_));
    parameters->setPriority(300);
    return parameters;
  }

  // Runs `start` on the urgent queue and waits until it calls the signal it is given.
  template <typename Start>
  void runAndWait(Start start) {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    auto signal = [&] {
      std::lock_guard<std::mutex> lock(mutex);
      finished = true;
      done.notify_all();
    };
    queue_.async([&] { start(signal); });
    std::unique_lock<std::mutex> lock(mutex);
    done.wait(lock, [&] { return finished; });
  }

  HVXDMessageStore& store() { return *store_; }
  const platform::Queue& queue() const { return queue_; }
  const std::shared_ptr<HVXDAccountSendMessageContext>& context() const { return context_; }

 private:
  hvx::bench::MessageStoreRoot root_{"hvx-pipeline-bench", 2};
  HVXDMessageStore::Ref store_ = root_.storeRef();
  platform::Queue queue_ = platform::Queue::main();
  std::shared_ptr<HVXDAccountSendMessageContext> context_;
  int64_t counter_ = 0;
};

void BM_RouteStoreHandOff(benchmark::State& state) {
  BenchPipeline bench;
  for (auto _ : state) {
    auto parameters = bench.next();
    bench.runAndWait([&](auto signal) {
      hvx::store::OutgoingRouter::_sendMessageWithSendParametersThreadContextOnObjectWillSendBlockCompletionBlock(
          parameters, bench.context(), nullptr, nullptr,
          [signal](int64_t code, const std::optional<HVXError>&, bool lastCall) {
            if (code == 11 || lastCall) signal();
          });
    });
  }
}

void BM_RouteStoreHandOff_Baseline(benchmark::State& state) {
  BenchPipeline bench;
  for (auto _ : state) {
    auto parameters = bench.next();
    bench.runAndWait([&](auto signal) {
      bench.store().storeOutgoingMessageWithSendParametersGuidCanSendCanBypassSimilarMessagesFromQueueCompletionBlock(
          *parameters, *parameters->identifier(), true, true, bench.queue(),
          [signal](const std::string&, bool, bool) { signal(); });
    });
  }
}

BENCHMARK(BM_RouteStoreHandOff)->UseRealTime();
BENCHMARK(BM_RouteStoreHandOff_Baseline)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return hvx::bench::runWithBaselineRatios(argc, argv); }
