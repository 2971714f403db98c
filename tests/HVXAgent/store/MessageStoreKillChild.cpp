// A process that stores outgoing messages through the class D message store of the root it is
// given and prints "stored <guid>" from each completion that reported the message stored. The
// kill test SIGKILLs it at some moment and reads every printed GUID back in a new process.
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include "HVXAgent/store/database/HVXDatabaseStoreTable.h"
#include "HVXAgent/store/map/HVXDMessageStoreMap.h"
#include "platform/instances/Instances.h"
#include "platform/keychain/SettableProtectionState.h"
#include "platform/log/Logger.h"
#include "platform/paths/RootDirectory.h"
#include "platform/runtime/Queue.h"
#include "platform/system/QLSystemMonitor.h"
#include "tests/HVXAgent/store/MessageStoreFactories.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s ROOT COUNT\n", argv[0]);
    return 2;
  }
  hvx::Logger::shared().setStandardErrorLoggingEnabled(false);
  platform::RootDirectory::setCurrent(argv[1]);
  std::shared_ptr<QLSystemMonitor> monitor =
      QLSystemMonitor::create({}, std::make_shared<platform::SettableProtectionState>());
  hvx::store_test::installMessageStoreFactories(monitor, hvx::store_test::MessageStoreFactoriesFor::program);
  std::shared_ptr<HVXDMessageStore> store = HVXDMessageStore::sharedInstanceForDataProtectionClass(2);
  if (!store) return 1;
  const platform::Queue queue = platform::Queue::serial("kill-child");
  std::mutex mutex;
  std::condition_variable done;
  int completed = 0;
  const int count = std::stoi(argv[2]);
  for (int i = 0; i < count; ++i) {
    HVXSendParameters parameters;
    hvx::ValueDictionary message;
    message.set("n", hvx::Value(int64_t{i}));
    parameters.setMessage(message);
    parameters.setData(hvx::Data(256, static_cast<uint8_t>(i)));
    parameters.setDestinations(std::vector<std::string>{"tel:+15550001"});
    parameters.setAccountUUID(std::string("account"));
    const std::string guid = "kill-" + std::to_string(i);
    queue.sync([&] {
      store->storeOutgoingMessageWithSendParametersGuidCanSendCanBypassSimilarMessagesFromQueueCompletionBlock(
          parameters, guid, false, true, queue, [&](const std::string& used, bool stored, bool) {
            if (stored) {
              std::printf("stored %s\n", used.c_str());
              std::fflush(stdout);
            }
            std::lock_guard<std::mutex> guard(mutex);
            ++completed;
            done.notify_all();
          });
    });
    // A bounded number in flight.
    std::unique_lock<std::mutex> lock(mutex);
    done.wait(lock, [&] { return completed + 32 > i; });
  }
  std::printf("done\n");
  std::fflush(stdout);
  return 0;
}
