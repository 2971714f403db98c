/*
 * Gives each queue its process-wide id and, when the last reference goes, tells the engine that
 * bound it to release the backend.
 */
#include "platform/runtime/QueueState.h"

#include "platform/runtime/Engine.h"

namespace platform::detail {
namespace {

// Starts at 1 because 0 is the id of a handle that names no queue.
std::atomic<uint64_t> gNextQueueId{1};

}  // namespace

QueueState::QueueState(QueueKind kind_, std::string name_, QualityOfService qos_, std::string threadName_)
    : id(gNextQueueId.fetch_add(1)), kind(kind_), name(std::move(name_)), qos(qos_), threadName(std::move(threadName_)) {}

QueueState::~QueueState() {
  uint64_t generation = boundGeneration.load(std::memory_order_acquire);
  if (generation == 0) return;
  Engine* engine = Engine::installedOrNull();
  // A different generation means the backend belonged to an earlier engine, so the present one
  // must not be handed it.
  if (engine && engine->generation() == generation) engine->queueReleased(*this);
}

}  // namespace platform::detail
