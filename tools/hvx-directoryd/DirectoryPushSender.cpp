/*
 * Queues registration pushes and delivers them one at a time on a worker thread. send() only
 * appends under the mutex and wakes run(), which takes the oldest push and passes it to deliver().
 * The destructor sets the stop flag, wakes the worker and joins it.
 */
#include "tools/hvx-directoryd/DirectoryPushSender.h"

#include <cstdio>

#include "platform/crypto/Hex.h"
#include "tools/hvx-pushd/AdminClient.h"

namespace hvx::directoryd {

// The thread starts inside the initializer list, so thread_ has to stay the last member: run()
// uses the mutex, the queue and the flag at once.
DirectoryPushSender::DirectoryPushSender(std::filesystem::path pushServerState)
    : pushServerState_(std::move(pushServerState)), thread_([this] { run(); }) {}

DirectoryPushSender::~DirectoryPushSender() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void DirectoryPushSender::send(RegistrationPush push) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (queue_.size() >= kMaxQueued) {
      std::fprintf(stderr, "hvx-directoryd: too many registration pushes wait, the oldest is dropped\n");
      queue_.pop_front();
    }
    queue_.push_back(std::move(push));
  }
  changed_.notify_one();
}

void DirectoryPushSender::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (true) {
    changed_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    // Stopping wins over a filled queue: pushes still waiting are discarded, and the destructor
    // waits only for a delivery under way.
    if (stopping_) return;
    RegistrationPush push = std::move(queue_.front());
    queue_.pop_front();
    // Released during delivery, so that send() does not block on the other server.
    lock.unlock();
    deliver(push);
    lock.lock();
  }
}

void DirectoryPushSender::deliver(const RegistrationPush& push) const {
  const std::string token = hvx::crypto::hexString(push.token);
  std::string error;
  std::optional<hvx::pushd::AdminClient> client = hvx::pushd::AdminClient::forStateDirectory(pushServerState_, &error);
  if (!client) {
    std::fprintf(stderr, "hvx-directoryd: registration push to %s not sent: %s\n", token.c_str(), error.c_str());
    return;
  }
  hvx::tools::AdminClient::Reply reply =
      client->post("/admin/push", {{"token", token}, {"topic", kRegistrationPushTopic}, {"message", push.message}});
  if (!reply.ok()) {
    std::fprintf(stderr, "hvx-directoryd: registration push to %s not sent: %s\n", token.c_str(), reply.error.c_str());
  }
}

}  // namespace hvx::directoryd
