#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "platform/runtime/QualityOfService.h"

namespace platform::detail {

enum class QueueKind { Main, Global, Serial };

// What a Queue handle shares: the queue's identity, and the backend that the engine of
// `boundGeneration` made for it (production: an io_context and its threads).
struct QueueState {
  QueueState(QueueKind kind, std::string name, QualityOfService qos, std::string threadName);
  ~QueueState();  // lets the engine that bound it retire its backend
  QueueState(const QueueState&) = delete;
  QueueState& operator=(const QueueState&) = delete;

  const uint64_t id;
  const QueueKind kind;
  const std::string name;
  const QualityOfService qos;
  const std::string threadName;

  // Written under bindMutex: backend first, then the generation (release); read lock-free.
  std::mutex bindMutex;
  std::atomic<void*> backend{nullptr};
  std::atomic<uint64_t> boundGeneration{0};
};

}  // namespace platform::detail
