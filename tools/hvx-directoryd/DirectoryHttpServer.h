#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "tools/hvx-directoryd/DirectoryService.h"

namespace httplib {
class Server;
}

namespace hvx::directoryd {

class AttachmentStore;

// hvx-directoryd's HTTP side on 127.0.0.1: the bags, the directory requests, the carrier
// endpoint and the admin interface (docs/formats.md, "Directory server"). Requests run on
// cpp-httplib's threads, each call into the service under one mutex; a delayed or held answer
// waits outside it, so the others go on.
class DirectoryHttpServer {
 public:
  static constexpr int kThreads = 16;
  static constexpr int kSocketTimeoutSeconds = 5;
  // A held answer is sent at the latest after this long.
  static constexpr int kMaxHoldSeconds = 600;

  // Binds 127.0.0.1:`port` (0: any free port) and starts serving. Null with `error` set.
  static std::unique_ptr<DirectoryHttpServer> start(DirectoryService& service, std::string adminToken, uint16_t port,
                                                    std::string* error, AttachmentStore* attachments = nullptr);
  ~DirectoryHttpServer();  // releases held answers, then stops

  uint16_t port() const { return port_; }

 private:
  explicit DirectoryHttpServer(DirectoryService& service);
  void route();
  void routeAttachments();  // AttachmentRoutes.cpp
  // Waits as the answer asks (a delay, or until released), outside the service's mutex.
  void wait(const DirectoryAnswer& answer);
  void releaseHeld();

  DirectoryService& service_;
  std::string adminToken_;
  AttachmentStore* attachments_ = nullptr;
  std::unique_ptr<httplib::Server> http_;
  std::thread thread_;
  uint16_t port_ = 0;
  std::mutex serviceMutex_;
  std::mutex holdMutex_;
  std::condition_variable holdChanged_;
  uint64_t releases_ = 0;
  size_t held_ = 0;
  bool stopping_ = false;
};

}  // namespace hvx::directoryd
