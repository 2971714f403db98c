/*
 * Collects trace points into a vector that exists only while a ScopedKernelTraceRecorder is alive.
 * An atomic flag lets trace points return without locking when nothing records; the mutex guards
 * the vector itself.
 */
#include "platform/foundation/HVXKernelTrace.h"

#include <atomic>
#include <cstdlib>
#include <mutex>

namespace hvx {
namespace {

std::mutex& kernelTraceMutex() {
  static std::mutex mutex;
  return mutex;
}

std::atomic<bool> gKernelTraceRecording{false};
std::vector<KernelTraceRecord>* gKernelTraceRecords = nullptr;  // guarded by kernelTraceMutex()

}  // namespace

void kernelTracePoint(uint32_t code, uint64_t argument1, uint64_t argument2, uint64_t argument3,
                      uint64_t argument4) {
  if (!gKernelTraceRecording.load(std::memory_order_relaxed)) return;
  std::lock_guard lock(kernelTraceMutex());
  // The pointer is tested again under the lock, since the recorder may have been destroyed after
  // the flag was read.
  if (gKernelTraceRecords) gKernelTraceRecords->push_back({code, {argument1, argument2, argument3, argument4}});
}

ScopedKernelTraceRecorder::ScopedKernelTraceRecorder() {
  std::lock_guard lock(kernelTraceMutex());
  // The vector is global, so a second recorder alive at the same time ends the process.
  if (gKernelTraceRecords) std::abort();
  gKernelTraceRecords = new std::vector<KernelTraceRecord>();
  gKernelTraceRecording.store(true);
}

ScopedKernelTraceRecorder::~ScopedKernelTraceRecorder() {
  std::lock_guard lock(kernelTraceMutex());
  gKernelTraceRecording.store(false);
  delete gKernelTraceRecords;
  gKernelTraceRecords = nullptr;
}

std::vector<KernelTraceRecord> ScopedKernelTraceRecorder::records() const {
  std::lock_guard lock(kernelTraceMutex());
  // Returns a copy made under the lock, so trace points may go on appending meanwhile.
  return *gKernelTraceRecords;
}

}  // namespace hvx
