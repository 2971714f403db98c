// Runs the account registry on the production engine over the root given as the first argument,
// with two services of its own.
//
//   change COUNT  loads, then adds and enables the accounts R1..RCOUNT one at a time, alternating
//                 the services: prints "changed Rn" after each change and, once the save that
//                 holds it is written, "saved Rn", then makes the next change. After the last save
//                 it makes one more change ("changed extra") and runs until it is killed.
//   list          loads and prints "account <unique ID> <enabled|disabled> <account info>" for
//                 each account in registry order, then "done", and exits through Process::exit.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "HVXAgent/accounts/HVXDAccountController.h"
#include "HVXAgent/core/HVXDaemonPriorityQueueController.h"
#include "platform/defaults/PlatformFactories.h"
#include "platform/instances/Instances.h"
#include "platform/paths/RootDirectory.h"
#include "platform/process/Process.h"
#include "platform/runtime/Engine.h"
#include "platform/runtime/Queue.h"
#include "tests/HVXAgent/accounts/registry/RegistryTestSupport.h"

namespace {

using hvx::registry_test::accountInfo;
using hvx::registry_test::makeService;
using hvx::registry_test::restoreAccount;

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

const std::vector<std::shared_ptr<HVXDService>>& services() {
  static const std::vector<std::shared_ptr<HVXDService>> all = {makeService("alpha", "com.vexlo.test.alpha"),
                                                                makeService("beta", "com.vexlo.test.beta")};
  return all;
}

std::shared_ptr<hvx::accounts::HVXDAccountController> makeRegistry() {
  hvx::accounts::HVXDAccountController::Dependencies dependencies;
  dependencies.allServices = [] { return services(); };
  dependencies.systemSupportsServiceType = [](const std::optional<std::string>&, int64_t) { return true; };
  return hvx::accounts::HVXDAccountController::create(restoreAccount, dependencies);
}

// The change loop of "change": one change at a time, the next once the previous one is saved.
struct ChangeLoop {
  std::weak_ptr<hvx::accounts::HVXDAccountController> registry;
  int count = 0;
  int made = 0;  // changes made so far
  std::string unsaved;

  void makeChange() {
    auto strong = registry.lock();
    if (!strong) return;
    ++made;
    const std::string id = made <= count ? "R" + std::to_string(made) : std::string("extra");
    strong->_addAccount(restoreAccount(accountInfo(1, id + "@example.com"), services()[made % 2], id));
    strong->_enableAccountWithUniqueID(id);
    unsaved = id;
    say("changed " + id);
  }

  void saved(bool written) {
    if (!written || unsaved.empty()) return;
    say("saved " + unsaved);
    unsaved.clear();
    if (made > count) return;
    // The next change runs on a later turn, after this save pass has returned.
    platform::Queue::main().async([this] { makeChange(); });
  }
};

}  // namespace

int main(int argc, char** argv) {
  platform::installPlatformFactories();
  hvx::Instances::setFactory<::HVXDaemonPriorityQueueController>(
      [] { return hvx::core::HVXDaemonPriorityQueueController::create(); });
  if (argc < 3) return 2;
  platform::RootDirectory::setCurrent(argv[1]);
  if (!platform::RootDirectory::ensureLayout()) return 3;
  const std::string mode = argv[2];
  std::shared_ptr<hvx::accounts::HVXDAccountController> registry = makeRegistry();

  if (mode == "list") {
    for (const auto& account : registry->accounts()) {
      const bool enabled = registry->isEnabledAccount(account->uniqueID());
      say("account " + account->uniqueID() + (enabled ? " enabled " : " disabled ") +
          hvx::Value(account->accountInfo()).description());
    }
    say("done");
    platform::Process::exit(0);
    return 4;
  }
  if (mode != "change" || argc < 4) return 2;
  static ChangeLoop loop;
  loop.registry = registry;
  loop.count = std::stoi(argv[3]);
  registry->loadStoredAccounts();
  registry->setStoreObserverForTesting([](bool written) { loop.saved(written); });
  platform::Queue::main().async([] { loop.makeChange(); });
  platform::runMainLoop();
  return 0;
}
