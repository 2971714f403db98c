// A stand-in plug-in for the loader's tests, built as several shared libraries from this one
// file: ACCOUNT_TEST_PLUGIN_CLASS names its principal class (and so its factory),
// ACCOUNT_TEST_PLUGIN_ABI its ABI version, ACCOUNT_TEST_PLUGIN_THROWS makes every change throw,
// ACCOUNT_TEST_PLUGIN_MARKS makes its constructor leave a file named "constructed" in the
// directory HVX_ACCOUNT_TEST_PLUGIN_MARKS names (so a test sees that a refused library ran), and
// ACCOUNT_TEST_PLUGIN_MAKES_NONE makes its creation give no plug-in. It uses only what the
// header declares inline and the C library, so it links nothing of the tree.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

#include "platform/conf/AccountServicePlugin.h"

#define ACCOUNT_TEST_PLUGIN_JOIN2(a, b) a##b
#define ACCOUNT_TEST_PLUGIN_JOIN(a, b) ACCOUNT_TEST_PLUGIN_JOIN2(a, b)

namespace {

class AccountTestPlugin : public platform::AccountServicePlugin {
 public:
  void accountDidChangeWithTypeInStoreOldAccount(const platform::AccountServiceAccount*, int32_t,
                                                 const platform::AccountServiceStore&,
                                                 const platform::AccountServiceAccount*) override {
    if (ACCOUNT_TEST_PLUGIN_THROWS) throw std::runtime_error("account test plug-in refuses every change");
  }
  bool waitUntilIdle(double) override { return true; }
};

platform::AccountServicePlugin* accountTestPluginCreate(const platform::AccountServicePluginHost&) {
  if (ACCOUNT_TEST_PLUGIN_MAKES_NONE) return nullptr;
  return new AccountTestPlugin();
}

void accountTestPluginDestroy(platform::AccountServicePlugin* plugin) { delete plugin; }

constexpr platform::AccountServicePluginFactory kAccountTestPluginFactory{ACCOUNT_TEST_PLUGIN_ABI,
                                                                          &accountTestPluginCreate,
                                                                          &accountTestPluginDestroy};

// Runs when the library is loaded, before the host could look at anything in it.
__attribute__((constructor)) void accountTestPluginConstructed() {
  if (!ACCOUNT_TEST_PLUGIN_MARKS) return;
  const char* directory = std::getenv("HVX_ACCOUNT_TEST_PLUGIN_MARKS");
  if (!directory) return;
  const std::string path = std::string(directory) + "/constructed";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd >= 0) {
    (void)!::write(fd, "x", 1);
    ::close(fd);
  }
}

}  // namespace

extern "C" const platform::AccountServicePluginFactory* ACCOUNT_TEST_PLUGIN_JOIN(ACCOUNT_TEST_PLUGIN_CLASS,
                                                                                 PluginFactory)() {
  return &kAccountTestPluginFactory;
}
