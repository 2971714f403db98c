#pragma once

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>

#include "platform/value/Data.h"
#include "platform/value/ValueDictionary.h"

namespace hvx::directoryd {

// The topic of the registration pushes the server sends (docs/formats.md, "Directory server").
inline constexpr const char* kRegistrationPushTopic = "com.vexlo.private.halvix.registration";

// One registration push: the device's push token and the push dictionary.
struct RegistrationPush {
  hvx::Data token;
  hvx::ValueDictionary message;
};

// Hands registration pushes to the hvx-pushd whose state directory is given (--push-server),
// through its admin interface, on a thread of its own so that no request waits for it. The
// server's port and admin token are read again for every push, so a restarted hvx-pushd is
// found. At most kMaxQueued pushes wait; beyond that the oldest is dropped. What cannot be sent
// is reported on stderr and dropped. Any thread.
class DirectoryPushSender {
 public:
  static constexpr size_t kMaxQueued = 1000;

  explicit DirectoryPushSender(std::filesystem::path pushServerState);
  ~DirectoryPushSender();
  DirectoryPushSender(const DirectoryPushSender&) = delete;
  DirectoryPushSender& operator=(const DirectoryPushSender&) = delete;

  void send(RegistrationPush push);

 private:
  void run();
  void deliver(const RegistrationPush& push) const;

  const std::filesystem::path pushServerState_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<RegistrationPush> queue_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace hvx::directoryd
