#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/base/UniqueFd.h"
#include "platform/runtime/Queue.h"
#include "platform/runtime/ReadSource.h"
#include "platform/runtime/Timer.h"
#include "tools/hvx-radiod/RadioFaults.h"

namespace hvx::radiod {

// The simulator's half of one classic pipe: the two socket ends it kept when it gave the other
// two to the devices, and the bytes it relays between them, at most kBufferBytes held per
// direction (reading stops while a direction's buffer is full, so a writer that outpaces its
// reader sees its own end fill). Each direction's faults are looked up at every read, so admin
// changes act at once: corrupted bytes are XORed as they are read, a slow direction reads no
// more than its budget (refilled every kTickSeconds, at most a tenth of a second's worth held).
// Everything runs on the queue it was made with.
class PipeRelay {
 public:
  static constexpr size_t kBufferBytes = 16 * 1024;
  static constexpr int kDeviceSendBuffer = 16 * 1024;  // SO_SNDBUF of the devices' ends
  static constexpr double kTickSeconds = 0.01;

  // The faults of traffic from side `from` (0 or 1) to the other; null when none.
  using FaultsLookup = std::function<RadioFaults*(int from)>;
  // The pipe is over (a side closed its end or failed): `reason` for the log.
  using Ended = std::function<void(const std::string& reason)>;

  // Makes the two socket pairs; `deviceEnds` receives the ends for side 0 and side 1. Null with
  // `error` set when the sockets cannot be made.
  static std::unique_ptr<PipeRelay> create(platform::Queue queue, FaultsLookup faults, Ended ended,
                                           std::array<hvx::UniqueFd, 2>& deviceEnds, std::string* error);
  ~PipeRelay();

  // Bytes relayed so far from side `from` to the other.
  uint64_t relayed(int from) const { return directions_[from].relayed; }

 private:
  struct Direction {
    std::array<uint8_t, kBufferBytes> buffer{};
    size_t start = 0;  // the first byte not yet written
    size_t end = 0;    // behind the last byte read
    double budget = 0;
    uint64_t relayed = 0;
  };
  PipeRelay() = default;
  void readFrom(int side);
  void writeTo(int side);
  void tick();
  void updateInterest();
  void finish(const std::string& reason);
  int64_t rate(int from) const;

  platform::Queue queue_;
  FaultsLookup faults_;
  Ended ended_;
  std::array<hvx::UniqueFd, 2> ends_;
  std::array<std::unique_ptr<platform::ReadSource>, 2> sources_;
  std::array<Direction, 2> directions_;  // indexed by the side the bytes come from
  std::shared_ptr<platform::Timer> ticker_;
  bool finished_ = false;
};

}  // namespace hvx::radiod
