#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/crypto/KeyRef.h"
#include "platform/runtime/Task.h"

namespace hvx::registration::keys {

// The registration key pair's fetch from the credential store, which makes and stores a pair when
// none is stored: a fraction of a second, random in length, for RSA-2048. A fetch can be started
// on a background queue, so that a caller who needs only the identities does not wait for it;
// the first caller who needs the pair takes its result: it runs the fetch itself when the started
// one has not begun, and waits for it when it runs. One fetch per start; after a take the next
// start or take fetches again. Any thread.
class KeyPairFetch {
 public:
  struct Result {
    hvx::crypto::KeyRef publicKey;
    hvx::crypto::KeyRef privateKey;
    std::optional<std::string> signature;
    bool isMigratedSignature = false;
    bool needsMigration = false;
  };
  using Fetch = std::function<Result()>;
  using Post = std::function<void(platform::Task)>;

  // `fetch` does the work; `post` runs a task on the background queue.
  KeyPairFetch(Fetch fetch, Post post);

  // Posts a fetch unless one is already started and not yet taken.
  void start();
  bool isStarted() const;
  // Whether a started fetch has its result, so that a take returns at once.
  bool isDone() const;
  // The started fetch's result (run here when it has not begun, waited for when it runs), or
  // that of a fetch run here when none was started.
  Result take();

 private:
  enum class State { idle, queued, running, done };
  struct Shared {
    std::mutex mutex;
    std::condition_variable finished;
    State state = State::idle;
    Result result;
  };
  static void runQueued(const std::shared_ptr<Shared>& shared, const Fetch& fetch);

  Fetch fetch_;
  Post post_;
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace hvx::registration::keys
