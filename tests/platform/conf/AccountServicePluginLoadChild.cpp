// One start of the account service's plug-in loader, for the tests that need a fresh process for
// each load (a library once loaded stays in its process): loads the plug-ins of DIR and prints
// "loaded <principal class>" for each it loaded and "refused <reason>" for each it refused.
// MARKS, when given, is told to the stand-in plug-ins (HVX_ACCOUNT_TEST_PLUGIN_MARKS).
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/conf/AccountServicePluginLoader.h"
#include "platform/log/Logger.h"

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: %s DIR ROOT [MARKS]\n", argv[0]);
    return 2;
  }
  hvx::Logger::shared().setStandardErrorLoggingEnabled(false);
  if (argc == 4) ::setenv("HVX_ACCOUNT_TEST_PLUGIN_MARKS", argv[3], 1);
  std::vector<std::string> refusals;
  std::unique_ptr<platform::AccountServicePluginLoader> loader =
      platform::AccountServicePluginLoader::load(argv[1], argv[2], &refusals);
  for (const std::string& name : loader->loadedPrincipalClasses()) std::printf("loaded %s\n", name.c_str());
  for (const std::string& refusal : refusals) std::printf("refused %s\n", refusal.c_str());
  std::fflush(stdout);
  return 0;
}
