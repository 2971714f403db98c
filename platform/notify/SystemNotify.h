#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/base/UniqueFd.h"
#include "platform/notify/NotifyStateDirectory.h"
#include "platform/runtime/Queue.h"
#include "platform/runtime/ReadSource.h"

namespace platform {

// System-wide notify names with a 64-bit state, seen by every process of one root: each name
// is a state file in run/notify/ (NotifyStateDirectory), a post adds one to the file's
// generation, and watchers hear of posts from any process through the one inotify instance
// of their SystemNotify (one per process: shared()).
//
// Posts are coalesced as the kernel's notify services do: a watcher that has not yet been told
// of one post hears of two posts in a row once. Setting a state is not a post.
class SystemNotify : public std::enable_shared_from_this<SystemNotify> {
 public:
  using Token = int32_t;
  static constexpr Token kInvalidToken = -1;
  using Handler = std::function<void(Token token)>;

  // The process's instance: the instance table's SystemNotify (hvx::Instances), made on first
  // use by the factory the program installs (platform::installPlatformFactories:
  // forCurrentRoot). Null without a factory. Any thread.
  static std::shared_ptr<SystemNotify> shared();

  // The program's factory: an instance on RootDirectory::run()/notify.
  static std::shared_ptr<SystemNotify> forCurrentRoot();

  // An instance on `directory` (tests; the daemon uses shared()). Any thread.
  static std::shared_ptr<SystemNotify> create(std::filesystem::path directory);

  explicit SystemNotify(std::filesystem::path directory);
  ~SystemNotify();
  SystemNotify(const SystemNotify&) = delete;
  SystemNotify& operator=(const SystemNotify&) = delete;

  // Registers `name` without a handler, for its state. Success: a token (tokens are unique in
  // the process). Failure: kInvalidToken for an empty name. Any thread.
  Token registerCheck(const std::string& name);

  // Registers `name` and calls `handler` with the token on `queue` after each post of the name
  // (by this or any other process) made from now on. Failure: kInvalidToken for an empty name,
  // an empty handler or queue, or when the directory cannot be watched (logged). Any thread.
  Token registerDispatch(const std::string& name, Queue queue, Handler handler);

  // Sets the name's state. Success: true. Failure: false for an unknown token or a file that
  // cannot be written (logged). Any thread.
  bool setState(Token token, uint64_t state);

  // The name's state as the file holds it now (0 when never set). Failure: absent for an unknown
  // token. Any thread.
  std::optional<uint64_t> getState(Token token) const;

  // Posts `name` to every watcher of every process. Success: true. Failure: false for an empty
  // name or a file that cannot be written (logged). Any thread.
  bool post(const std::string& name);

  // Ends the token's registration: its handler is not called once this returns (on the
  // handler's queue; from another thread a call already running may finish). Success: true.
  // Failure: false for an unknown token. Any thread.
  bool cancel(Token token);

  // The name a token was registered for, or absent. Any thread.
  std::optional<std::string> nameForToken(Token token) const;

  const std::filesystem::path& directory() const { return directory_.path(); }

 private:
  struct Registration {
    std::string name;
    std::string fileName;
    std::optional<Queue> queue;
    std::shared_ptr<Handler> handler;
    std::shared_ptr<std::atomic<bool>> cancelled;
    uint64_t lastGeneration = 0;
  };

  Token add(const std::string& name, std::optional<Queue> queue, Handler handler);
  bool startWatchingLocked();
  void readEvents(int inotifyFd);
  void checkFiles(const std::vector<std::string>* fileNames);

  NotifyStateDirectory directory_;
  mutable std::mutex mutex_;
  std::map<Token, Registration> registrations_;
  hvx::UniqueFd inotify_;
  std::unique_ptr<ReadSource> source_;
};

}  // namespace platform
