// Stores the cross-process records in the registration keychain store of the root given as its
// argument, then exits at once: the pending save is written by the exit's pre-exit flush.
#include <cstdio>
#include <string>

#include "HVXAgent/registration/HVXVexloRegistrationKeychainManager.h"
#include "platform/defaults/PlatformFactories.h"
#include "platform/instances/Instances.h"
#include "platform/paths/RootDirectory.h"
#include "platform/process/Process.h"
#include "tests/HVXAgent/registration/CrossProcessRecords.h"

int main(int argc, char** argv) {
  platform::installPlatformFactories();
  if (argc != 2) return 2;
  platform::RootDirectory::setCurrent(argv[1]);
  auto store = hvx::registration::HVXVexloRegistrationKeychainManager::create();
  hvx::Instances::installForTesting<HVXVexloRegistrationKeychainManager>(store);
  for (const auto& record : registration_test::crossProcessRecords()) {
    if (!store->addRegistration(record)) return 3;
  }
  store->setAuthenticationCertForID(hvx::Data{1, 2, 3}, std::string("D:1"));
  std::printf("stored %d\n", store->isSavePendingForTesting() ? 1 : 0);
  std::fflush(stdout);
  platform::Process::exit(0);
  return 4;
}
