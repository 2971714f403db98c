// A sender's store at the end of a send: stores one outgoing message holding TEXT through the
// class C message store of ROOT, waits until it is durable, marks it sent and deletes it as a
// finished send does, drains the class's worker and prints "deleted"; then it waits to be
// killed. The kill test searches the class's files for TEXT afterwards.
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include "HVXAgent/store/database/HVXDatabase.h"
#include "HVXAgent/store/map/HVXDMessageStoreMap.h"
#include "platform/foundation/HVXDataProtectionClass.h"
#include "platform/instances/Instances.h"
#include "platform/keychain/SettableProtectionState.h"
#include "platform/log/Logger.h"
#include "platform/paths/RootDirectory.h"
#include "platform/runtime/Queue.h"
#include "platform/system/QLSystemMonitor.h"
#include "tests/HVXAgent/store/MessageStoreFactories.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s ROOT TEXT\n", argv[0]);
    return 2;
  }
  hvx::Logger::shared().setStandardErrorLoggingEnabled(false);
  platform::RootDirectory::setCurrent(argv[1]);
  std::shared_ptr<QLSystemMonitor> monitor =
      QLSystemMonitor::create({}, std::make_shared<platform::SettableProtectionState>());
  // With hand-off, as halvixd on a device that has the class-C store.
  hvx::store_test::installMessageStoreFactories(monitor, hvx::store_test::MessageStoreFactoriesFor::program, true);
  std::shared_ptr<HVXDMessageStore> store = HVXDMessageStore::sharedInstanceForDataProtectionClass(kHVXDataProtectionClassC);
  if (!store) return 1;
  const platform::Queue queue = platform::Queue::serial("sent-kill-child");
  std::mutex mutex;
  std::condition_variable done;
  bool stored = false;
  bool durable = false;
  HVXSendParameters parameters;
  const std::string text = argv[2];
  parameters.setData(hvx::Data(text.begin(), text.end()));
  parameters.setDestinations(std::vector<std::string>{"mailto:peer@example.com"});
  parameters.setAccountUUID(std::string("account"));
  parameters.setPriority(300);
  const std::string guid = "sent-kill-1";
  queue.sync([&] {
    store->storeOutgoingMessageWithSendParametersGuidCanSendCanBypassSimilarMessagesFromQueueCompletionBlock(
        parameters, guid, true, true, queue, [&](const std::string&, bool ok, bool) {
          std::lock_guard<std::mutex> guard(mutex);
          stored = ok;
          done.notify_all();
        });
  });
  {
    std::unique_lock<std::mutex> lock(mutex);
    done.wait(lock, [&] { return stored; });
  }
  store->performWhenStoredMessagesDurable(queue, [&] {
    std::lock_guard<std::mutex> guard(mutex);
    durable = true;
    done.notify_all();
  });
  {
    std::unique_lock<std::mutex> lock(mutex);
    done.wait(lock, [&] { return durable; });
  }
  // Sent: marked, then deleted, as the hand-off does with a send's last result.
  store->markOutgoingMessageWithGUIDAsSent(guid, true);
  store->deleteOutgoingMessageWithGUIDAlternateGUID(guid, std::nullopt);
  HVXDatabasePerformBlock([] {}, true, kHVXDataProtectionClassC);
  std::printf("deleted\n");
  std::fflush(stdout);
  for (;;) ::pause();
}
