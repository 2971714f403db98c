#include "platform/ipc/PeerCredentialSource.h"

#include <mutex>

#include "platform/ipc/SocketPeerCredentialSource.h"

namespace platform {

namespace {

std::mutex& sourceMutex() {
  static std::mutex mutex;
  return mutex;
}

std::shared_ptr<PeerCredentialSource>& installedSource() {
  static std::shared_ptr<PeerCredentialSource> source;
  return source;
}

}  // namespace

std::shared_ptr<PeerCredentialSource> PeerCredentialSource::production() {
  static const std::shared_ptr<PeerCredentialSource> source = std::make_shared<SocketPeerCredentialSource>();
  return source;
}

std::shared_ptr<PeerCredentialSource> PeerCredentialSource::current() {
  std::lock_guard<std::mutex> lock(sourceMutex());
  if (installedSource()) return installedSource();
  return production();
}

void PeerCredentialSource::setCurrentForTesting(std::shared_ptr<PeerCredentialSource> source) {
  std::lock_guard<std::mutex> lock(sourceMutex());
  installedSource() = std::move(source);
}

}  // namespace platform
