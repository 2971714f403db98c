// A process that sends urgent messages through the outgoing router into the class D store of
// the root it is given, on the production engine, and prints "persisted <identifier>" for each
// code 11 its completion receives. The account's send path keeps every message (it never
// answers), so each one stays stored. The kill test SIGKILLs it at some moment and looks for
// every printed identifier in a new process.
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include "HVXAgent/accounts/api/HVXDAccountSendMessageContext.h"
#include "HVXAgent/core/HVXDaemonPriorityQueueController.h"
#include "HVXAgent/store/database/HVXDatabaseStoreTable.h"
#include "HVXAgent/store/map/HVXDMessageStoreMap.h"
#include "HVXAgent/store/router/HVXDaemonOutgoingRouter.h"
#include "platform/instances/Instances.h"
#include "tests/HVXAgent/store/MessageStoreFactories.h"
#include "tests/HVXAgent/store/router/KeepingSendSide.h"
#include "platform/keychain/SettableProtectionState.h"
#include "platform/log/Logger.h"
#include "platform/paths/RootDirectory.h"
#include "platform/system/QLSystemMonitor.h"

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
  hvx::Instances::setFactory<::HVXDaemonPriorityQueueController>(
      []() -> std::shared_ptr<::HVXDaemonPriorityQueueController> {
        return hvx::core::HVXDaemonPriorityQueueController::create();
      });
  hvx::Instances::setFactory<hvx::accounts::AccountSendSide>(
      []() -> std::shared_ptr<hvx::accounts::AccountSendSide> { return std::make_shared<hvx::test::KeepingSendSide>(); });

  auto context = std::make_shared<HVXDAccountSendMessageContext>();
  context->setServiceIdentifier(std::string("com.vexlo.private.killtest"));
  context->setIsRegistrationActive(true);
  context->setDataProtectionClass(2);
  const platform::Queue queue = ::HVXDaemonPriorityQueueController::sharedInstance()->queueForPriority(300);
  std::mutex mutex;
  std::condition_variable done;
  int persisted = 0;
  const int count = std::stoi(argv[2]);
  for (int i = 0; i < count; ++i) {
    auto parameters = std::make_shared<HVXSendParameters>();
    parameters->setData(hvx::Data(256, static_cast<uint8_t>(i)));
    parameters->setDestinations(std::vector<std::string>{"tel:+15550001"});
    parameters->setAccountUUID(std::string("account"));
    parameters->setIdentifier("kill-" + std::to_string(i));
    parameters->setPriority(300);
    const std::string identifier = *parameters->identifier();
    queue.async([&, parameters, identifier] {
      hvx::store::OutgoingRouter::_sendMessageWithSendParametersThreadContextOnObjectWillSendBlockCompletionBlock(
          parameters, context, nullptr, nullptr,
          [&, identifier](int64_t code, const std::optional<HVXError>&, bool) {
            if (code != 11) return;
            std::printf("persisted %s\n", identifier.c_str());
            std::fflush(stdout);
            std::lock_guard<std::mutex> guard(mutex);
            ++persisted;
            done.notify_all();
          });
    });
    // A bounded number in flight.
    std::unique_lock<std::mutex> lock(mutex);
    done.wait(lock, [&] { return persisted + 32 > i; });
  }
  std::printf("done\n");
  std::fflush(stdout);
  return 0;
}
