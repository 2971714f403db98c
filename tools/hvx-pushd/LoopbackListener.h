#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/base/UniqueFd.h"
#include "platform/runtime/Queue.h"
#include "platform/runtime/ReadSource.h"
#include "platform/runtime/Timer.h"

namespace hvx::pushd {

// A TCP listener on 127.0.0.1 that hands each accepted connection, non-blocking and
// close-on-exec, to `onAccept` on its queue. When the process runs out of descriptors it pauses
// accepting for 0.1 s instead of spinning.
class LoopbackListener {
 public:
  static constexpr int kAcceptsPerWake = 32;

  // Binds 127.0.0.1:`port` (0: any free port). Null with `error` set on failure.
  static std::unique_ptr<LoopbackListener> start(uint16_t port, platform::Queue queue,
                                                 std::function<void(hvx::UniqueFd)> onAccept, std::string* error);
  ~LoopbackListener();

  uint16_t port() const { return port_; }

 private:
  LoopbackListener() = default;
  void acceptSome();

  hvx::UniqueFd fd_;
  uint16_t port_ = 0;
  platform::Queue queue_;
  std::function<void(hvx::UniqueFd)> onAccept_;
  std::unique_ptr<platform::ReadSource> source_;
  std::shared_ptr<platform::Timer> resume_;
};

}  // namespace hvx::pushd
