#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace hvx {

// The platform's kernel trace points that the transport code marks (a connection request, a
// TCP packet handed to a link). Linux has no such facility for us, so a point costs one
// relaxed load and goes nowhere, except into a ScopedKernelTraceRecorder that a test holds.
// Any thread.
void kernelTracePoint(uint32_t code, uint64_t argument1 = 0, uint64_t argument2 = 0, uint64_t argument3 = 0,
                      uint64_t argument4 = 0);

struct KernelTraceRecord {
  uint32_t code = 0;
  std::array<uint64_t, 4> arguments{};
  friend bool operator==(const KernelTraceRecord&, const KernelTraceRecord&) = default;
};

// Keeps every trace point of the process from its creation to its end. One at a time (a second
// aborts). Any thread.
class ScopedKernelTraceRecorder {
 public:
  ScopedKernelTraceRecorder();
  ~ScopedKernelTraceRecorder();
  ScopedKernelTraceRecorder(const ScopedKernelTraceRecorder&) = delete;
  ScopedKernelTraceRecorder& operator=(const ScopedKernelTraceRecorder&) = delete;

  std::vector<KernelTraceRecord> records() const;
};

}  // namespace hvx
