// One daemon-like process on the production engine over the root given as its first argument,
// with halvixd's OTR key storage:
//   ROOT write           stores a key and exits at once through platform::Process::exit
//   ROOT write-no-flush  the same with the key storage's pre-exit flush taken away
//   ROOT read            prints the stored key in hex, or "none"
#include <cstdio>
#include <string>
#include <vector>

#include "HVXAgent/tunneldelivery/api/HVXOTRKeyStorage.h"
#include "HVXAgent/tunneldelivery/otr/HVXOTRKeyStorage.h"
#include "HVXAgent/tunneldelivery/otr/InstallOTRFactories.h"
#include "platform/defaults/PlatformFactories.h"
#include "platform/paths/RootDirectory.h"
#include "platform/process/Process.h"
#include "tests/HVXAgent/tunneldelivery/otr/OTRKeyStorageExitValues.h"

int main(int argc, char** argv) {
  platform::installPlatformFactories();
  if (argc != 3) return 2;
  const std::string mode = argv[2];
  platform::RootDirectory::setCurrent(argv[1]);
  hvx::tunneldelivery::installOTRFactories();
  std::shared_ptr<::HVXOTRKeyStorage> storage = ::HVXOTRKeyStorage::sharedInstance();
  if (!storage) return 3;
  if (mode == "read") {
    std::optional<std::vector<uint8_t>> key = storage->sessionKeyForToken(otr_exit_test::kToken);
    std::printf("%s\n", key ? otr_exit_test::hex(*key).c_str() : "none");
    return 0;
  }
  if (mode != "write" && mode != "write-no-flush") return 2;
  storage->storeSessionKeyToken(otr_exit_test::kKey, otr_exit_test::kToken);
  if (mode == "write-no-flush") {
    platform::Process::unregisterPreExitFlush(hvx::tunneldelivery::HVXOTRKeyStorage::kExitFlushName);
  }
  std::printf("stored\n");
  std::fflush(stdout);
  platform::Process::exit(0);
  return 4;
}
