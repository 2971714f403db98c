/*
 * Maps notify names to state files and turns changes of those files into handler calls. A post
 * only raises a generation on disk; the rename wakes the inotify source, readEvents collects the
 * file names, and checkFiles compares generations before queuing handlers. Watchers in the posting
 * process are reached by this same route. Watching starts with the first registration that has a
 * handler, so state-only use opens no inotify descriptor. mutex_ guards the registrations and the
 * start of watching, and is released before handlers are queued.
 */
#include "platform/notify/SystemNotify.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <set>

#include "platform/instances/Instances.h"
#include "platform/log/QLLog.h"
#include "platform/notify/NotifyFileName.h"
#include "platform/paths/RootDirectory.h"

namespace platform {
namespace {

constexpr hvx::LogHandle kNotifyLog = OSLogHandleForHVXCategory("Notify");

std::atomic<SystemNotify::Token> nextToken{1};

}  // namespace

std::shared_ptr<SystemNotify> SystemNotify::shared() { return hvx::Instances::sharedInstance<SystemNotify>(); }

std::shared_ptr<SystemNotify> SystemNotify::forCurrentRoot() { return create(RootDirectory::run() / "notify"); }

std::shared_ptr<SystemNotify> SystemNotify::create(std::filesystem::path directory) {
  // Shared ownership is required: startWatchingLocked relies on weak_from_this, which would be
  // empty otherwise, and events would then be ignored.
  return std::make_shared<SystemNotify>(std::move(directory));
}

SystemNotify::SystemNotify(std::filesystem::path directory) : directory_(std::move(directory)) {}

SystemNotify::~SystemNotify() {
  // Cancelled while the descriptor is still open; afterwards source_ is destroyed before inotify_,
  // the reverse of their declaration order.
  if (source_) source_->cancel();
}

SystemNotify::Token SystemNotify::add(const std::string& name, std::optional<Queue> queue, Handler handler) {
  std::optional<std::string> fileName = NotifyFileName::forName(name);
  if (!fileName) return kInvalidToken;
  Registration registration;
  registration.name = name;
  registration.fileName = std::move(*fileName);
  registration.queue = std::move(queue);
  // A null handler marks a state-only registration, which checkFiles skips. Sharing the handler
  // lets a queued call keep it after cancel erases the registration.
  if (handler) registration.handler = std::make_shared<Handler>(std::move(handler));
  registration.cancelled = std::make_shared<std::atomic<bool>>(false);

  std::lock_guard<std::mutex> lock(mutex_);
  if (registration.handler) {
    // Watching must start before the generation is read. In the other order, a post falling
    // between the two steps would raise no event and stay unnoticed until the next one.
    if (!startWatchingLocked()) return kInvalidToken;
    // Only posts made from now on are reported.
    registration.lastGeneration = directory_.read(registration.fileName).generation;
  }
  const Token token = nextToken.fetch_add(1);
  registrations_.emplace(token, std::move(registration));
  return token;
}

SystemNotify::Token SystemNotify::registerCheck(const std::string& name) { return add(name, std::nullopt, nullptr); }

SystemNotify::Token SystemNotify::registerDispatch(const std::string& name, Queue queue, Handler handler) {
  if (!queue || !handler) return kInvalidToken;
  return add(name, std::move(queue), std::move(handler));
}

bool SystemNotify::startWatchingLocked() {
  // Requires mutex_. A failed attempt leaves source_ unset, so the next registration with a
  // handler tries again.
  if (source_) return true;
  std::string error;
  if (!directory_.ensureExists(&error)) {
    QLWarn(kNotifyLog, "Cannot watch notify names: %@", error);
    return false;
  }
  // Non-blocking, because readEvents reads until nothing is left and would otherwise hang on the
  // last read.
  hvx::UniqueFd fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!fd) {
    QLWarn(kNotifyLog, "Cannot watch notify names: inotify: %s", std::strerror(errno));
    return false;
  }
  // The directory is watched, not the files, because each change puts a new file in place and a
  // watch on the old one would miss it.
  if (::inotify_add_watch(fd.get(), directory_.path().c_str(), IN_MOVED_TO | IN_CLOSE_WRITE) < 0) {
    QLWarn(kNotifyLog, "Cannot watch notify names in %@: %s", directory_.path().string(), std::strerror(errno));
    return false;
  }
  // The handler may run before this returns: it gets the descriptor by value.
  std::weak_ptr<SystemNotify> weak = weak_from_this();
  const int inotifyFd = fd.get();
  // The weak pointer keeps the source, which this object owns, from keeping the object alive in
  // turn.
  auto source = ReadSource::create(fd.get(), Queue::serial("com.vexlo.halvix.notify"), [weak, inotifyFd] {
    if (auto self = weak.lock()) self->readEvents(inotifyFd);
  }, nullptr, &error);
  if (!source) {
    QLWarn(kNotifyLog, "Cannot watch notify names: %@", error);
    return false;
  }
  inotify_ = std::move(fd);
  source_ = std::move(source);
  return true;
}

void SystemNotify::readEvents(int inotifyFd) {
  // A set folds several events for one file into a single check.
  std::set<std::string> names;
  bool overflowed = false;
  alignas(inotify_event) char buffer[4096];
  for (;;) {
    ssize_t n = ::read(inotifyFd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    size_t offset = 0;
    while (offset + sizeof(inotify_event) <= static_cast<size_t>(n)) {
      inotify_event event;
      std::memcpy(&event, buffer + offset, sizeof event);
      // Records vary in length: a 16-byte header with len 16 puts the next record 32 bytes on.
      const size_t total = sizeof(inotify_event) + event.len;
      if (offset + total > static_cast<size_t>(n)) break;
      if (event.mask & IN_Q_OVERFLOW) overflowed = true;
      if (event.len > 0) {
        const char* name = buffer + offset + sizeof(inotify_event);
        // The kernel may pad the name with zero bytes, so it is cut at the first one.
        std::string fileName(name, strnlen(name, event.len));
        if (NotifyFileName::isStateFile(fileName)) names.insert(std::move(fileName));
      }
      offset += total;
    }
  }
  if (overflowed) {
    checkFiles(nullptr);  // events were lost: look at every watched name
  } else if (!names.empty()) {
    std::vector<std::string> list(names.begin(), names.end());
    checkFiles(&list);
  }
}

// Null means every registration with a handler is checked. Calls are gathered under the mutex and
// queued after it is released.
void SystemNotify::checkFiles(const std::vector<std::string>* fileNames) {
  struct Call {
    Token token;
    Queue queue;
    std::shared_ptr<Handler> handler;
    std::shared_ptr<std::atomic<bool>> cancelled;
  };
  std::vector<Call> calls;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Caches each file's generation for this pass, so registrations of one name cost one read and
    // compare against the same value.
    std::map<std::string, uint64_t> generations;
    for (auto& [token, registration] : registrations_) {
      if (!registration.handler) continue;
      if (fileNames && std::find(fileNames->begin(), fileNames->end(), registration.fileName) == fileNames->end()) {
        continue;
      }
      auto found = generations.find(registration.fileName);
      if (found == generations.end()) {
        found = generations.emplace(registration.fileName, directory_.read(registration.fileName).generation).first;
      }
      if (found->second == registration.lastGeneration) continue;  // a state change, not a post
      // Storing the latest value is what coalesces posts: if 3 was last seen and the file now
      // holds 5, the handler is queued once.
      registration.lastGeneration = found->second;
      calls.push_back(Call{token, *registration.queue, registration.handler, registration.cancelled});
    }
  }
  for (Call& call : calls) {
    call.queue.async([call] {
      // Checked when the call runs, not when it is queued, so a cancel in between still suppresses
      // it.
      if (!call.cancelled->load()) (*call.handler)(call.token);
    });
  }
}

bool SystemNotify::setState(Token token, uint64_t state) {
  std::string fileName;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = registrations_.find(token);
    if (it == registrations_.end()) return false;
    // The file name is copied out so that the mutex is not held while waiting for the directory
    // lock, which another process may have.
    fileName = it->second.fileName;
  }
  std::string error;
  if (!directory_.setState(fileName, state, &error)) {
    QLWarn(kNotifyLog, "Cannot set notify state: %@", error);
    return false;
  }
  return true;
}

std::optional<uint64_t> SystemNotify::getState(Token token) const {
  std::string fileName;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = registrations_.find(token);
    if (it == registrations_.end()) return std::nullopt;
    fileName = it->second.fileName;
  }
  // A known name without a file gives 0, distinct from the absent result for an unknown token.
  return directory_.read(fileName).state;
}

// Needs no registration or running watch, and returns once the file is replaced, without waiting
// for handlers.
bool SystemNotify::post(const std::string& name) {
  std::optional<std::string> fileName = NotifyFileName::forName(name);
  if (!fileName) return false;
  std::string error;
  if (!directory_.bumpGeneration(*fileName, &error)) {
    QLWarn(kNotifyLog, "Cannot post notify name %@: %@", name, error);
    return false;
  }
  return true;
}

bool SystemNotify::cancel(Token token) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = registrations_.find(token);
  if (it == registrations_.end()) return false;
  // Calls already queued share this flag, so erasing the registration alone would not stop them.
  // The directory watch stays on even when no registration is left.
  it->second.cancelled->store(true);
  registrations_.erase(it);
  return true;
}

std::optional<std::string> SystemNotify::nameForToken(Token token) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = registrations_.find(token);
  if (it == registrations_.end()) return std::nullopt;
  return it->second.name;
}

}  // namespace platform
