/*
 * Keeps one process-wide pair of time limits behind a mutex and copies it whole in both
 * directions, so a reader never sees the idle limit of one setting beside the frame limit of
 * another.
 */
#include "platform/ipc/UnfinishedFrameTimeLimits.h"

#include <mutex>

namespace platform {
namespace {

std::mutex& limitsMutex() {
  static std::mutex* const mutex = new std::mutex;
  return *mutex;
}

UnfinishedFrameTimeLimits& processLimits() {
  static UnfinishedFrameTimeLimits* const limits = new UnfinishedFrameTimeLimits;
  return *limits;
}

}  // namespace

UnfinishedFrameTimeLimits UnfinishedFrameTimeLimits::current() {
  std::lock_guard<std::mutex> lock(limitsMutex());
  return processLimits();
}

void UnfinishedFrameTimeLimits::setCurrent(const UnfinishedFrameTimeLimits& limits) {
  std::lock_guard<std::mutex> lock(limitsMutex());
  processLimits() = limits;
}

}  // namespace platform
