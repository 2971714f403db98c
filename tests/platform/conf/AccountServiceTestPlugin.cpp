// A stand-in plug-in for the loader's tests, built as several shared libraries from this one
// file: ACCOUNT_TEST_PLUGIN_CLASS names its principal class (and so its factory),
// ACCOUNT_TEST_PLUGIN_ABI its ABI version, and ACCOUNT_TEST_PLUGIN_THROWS makes every change
// throw. It uses only what the header declares inline, so it links nothing of the tree.
#include <stdexcept>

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
  return new AccountTestPlugin();
}

void accountTestPluginDestroy(platform::AccountServicePlugin* plugin) { delete plugin; }

constexpr platform::AccountServicePluginFactory kAccountTestPluginFactory{ACCOUNT_TEST_PLUGIN_ABI,
                                                                          &accountTestPluginCreate,
                                                                          &accountTestPluginDestroy};

}  // namespace

extern "C" const platform::AccountServicePluginFactory* ACCOUNT_TEST_PLUGIN_JOIN(ACCOUNT_TEST_PLUGIN_CLASS,
                                                                                 PluginFactory)() {
  return &kAccountTestPluginFactory;
}
