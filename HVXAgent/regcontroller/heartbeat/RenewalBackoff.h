#pragma once

#include <map>
#include <optional>
#include <string>

namespace hvx::regcontroller {

// The wait of a record that was due for renewal but could not be handed to the device
// registration center: without it the record stays due, and the waking heartbeat timer fires
// every few seconds for ever. The first wait is 60 s, each further failed attempt doubles it, up
// to the heartbeat interval. Dates are wall-clock dates (seconds since 2001), so a wait runs on
// through a suspend. Keyed by record GUID. Main queue.
class RenewalBackoff {
 public:
  static constexpr double kFirstDelay = 60;
  // A wait with less than this left counts as over.
  static constexpr double kEndTolerance = 1;

  // Notes a failed attempt at `now`: the record waits the next delay (capped at `maxDelay`).
  // Answers that delay.
  double noteFailedAttempt(const std::string& guid, double now, double maxDelay);
  // Seconds the record still waits at `now`; none when it is not waiting (or less than
  // kEndTolerance is left).
  std::optional<double> remainingWait(const std::string& guid, double now) const;
  // The delay of the record's current wait; none when it has none.
  std::optional<double> currentDelay(const std::string& guid) const;
  // Forgets the record (renewed, handed to the center or no longer kept).
  void forget(const std::string& guid);
  void clear() { waits_.clear(); }

 private:
  struct Wait {
    double delay = 0;
    double until = 0;
  };
  std::map<std::string, Wait> waits_;
};

}  // namespace hvx::regcontroller
