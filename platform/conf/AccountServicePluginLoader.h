#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/conf/AccountServicePlugin.h"
#include "platform/runtime/Queue.h"

namespace platform {

// The account service's side of its notification plug-ins: loads each plug-in of one install
// directory and tells every loaded plug-in of every account change, on the host's own serial
// queue, one change at a time, in the order the changes were made.
//
// A plug-in is loaded only when the directory, its manifest and its library are owned by this
// process's user or by root, are not writable by group or others, and are not symbolic links;
// the library is a plain file name in the same directory, opened without following a link,
// checked on that descriptor and loaded (RTLD_NOW | RTLD_LOCAL) through it, so the file loaded is
// the file checked whatever happens to its name meanwhile. Its factory must
// be the one named after the manifest's principal class and carry this host's ABI version, and
// its creation must give a plug-in.
// Anything else is refused and logged; a library once loaded stays loaded for the process's
// life (its threads may still run). An exception out of a plug-in is caught and logged.
class AccountServicePluginLoader {
 public:
  // The loader's serial queue (the host thread the plug-ins are called on).
  static constexpr const char* kQueueName = "com.vexlo.halvix.accountservice.plugins";

  // Loads the plug-ins of `directory`. What was refused, one reason each, in `refusals` (may
  // be null); each is also logged as a warning. The plug-ins are told `root` as the process's
  // root directory.
  static std::unique_ptr<AccountServicePluginLoader> load(const std::filesystem::path& directory,
                                                          const std::filesystem::path& root,
                                                          std::vector<std::string>* refusals = nullptr);
  ~AccountServicePluginLoader();  // destroys the plug-in objects (after their queue's work)
  AccountServicePluginLoader(const AccountServicePluginLoader&) = delete;
  AccountServicePluginLoader& operator=(const AccountServicePluginLoader&) = delete;

  // The principal classes loaded, in load order (manifest file names sorted).
  std::vector<std::string> loadedPrincipalClasses() const;

  // Tells every plug-in of the change (copies travel with the work). Any thread.
  void accountDidChange(std::optional<AccountServiceAccount> account, int32_t changeType,
                        std::shared_ptr<const AccountServiceStore> store,
                        std::optional<AccountServiceAccount> oldAccount);

  // Waits until the changes so far have reached every plug-in and each says it is idle, at most
  // `seconds` of real time for each plug-in. Not on the loader's queue.
  bool waitUntilIdle(double seconds);

 private:
  struct Loaded {
    std::string principalClass;
    const AccountServicePluginFactory* factory = nullptr;
    AccountServicePlugin* plugin = nullptr;
  };
  AccountServicePluginLoader();

  const Queue queue_;
  std::vector<Loaded> loaded_;
};

}  // namespace platform
