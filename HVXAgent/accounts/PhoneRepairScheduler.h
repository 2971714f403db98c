#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "platform/runtime/Timer.h"

namespace hvx::accounts {

// The phone-number repair timer: when the repair pass runs next, how often it has run in a row
// and where that is kept. The firing count and the dates live in the daemon's own preferences
// ("TotalRepairCount", "LastRepairInterval", "InitialRepairInterval"); the interval grows from
// the server bag's base B to its maximum M (B x 2^count). The pass itself is the registry's.
// Main queue unless said.
class PhoneRepairScheduler : public std::enable_shared_from_this<PhoneRepairScheduler> {
 public:
  // `repairPass` runs the pass over the phone-number accounts and says whether it scheduled
  // a repair; a pass that scheduled none resets the count. Arms nothing yet.
  static std::shared_ptr<PhoneRepairScheduler> create(std::function<bool()> repairPass);
  // Stops the timer.
  ~PhoneRepairScheduler();

  PhoneRepairScheduler(const PhoneRepairScheduler&) = delete;
  PhoneRepairScheduler& operator=(const PhoneRepairScheduler&) = delete;

  // The base interval B and the largest interval M in seconds: the server bag's values, 86400
  // and 691200 when absent, not finite or not above 0; B is the debugging override while that
  // is switched on and above 0. Any thread.
  static double interval();
  static double maxInterval();
  // B x 2^count, or M when that is not below M; a negative count counts as 0. Logged.
  static double intervalForCount(int64_t count);
  // True unless the device supports registration and SMS identification. Any thread.
  static bool shouldNotSetUp();
  // The stored date of the last firing and the stored count; none when absent, of another kind
  // or (for the date) not finite.
  static std::optional<double> lastRepairDateFromPrefs();
  static std::optional<int64_t> totalRepairCountFromPrefs();
  // Forgets the consecutive firing count.
  static void resetCounter();

  // Arms the timer from what is stored: the last firing's date plus the interval of its count
  // (a date already past fires now), else the stored initial date, else a new initial date a
  // random whole second within 30 days (stored). Nothing on a device that cannot repair.
  void setUp();
  // Runs the pass, counts the firing and arms the timer again for the interval of the count.
  void timerHit();
  // The bag's base interval changed since the timer was armed from it: arm it again.
  void bagReloaded();
  // The monotonic clock stood still during the suspend: aim the timer at its wall-clock date
  // again.
  void systemDidWake();
  // The wall-clock date the timer aims at; none while it is not armed.
  std::optional<double> fireDate() const;

 private:
  explicit PhoneRepairScheduler(std::function<bool()> repairPass);
  // Arms the timer for the wall-clock date `date`.
  void armForDate(double date);
  void stopTimer();

  const std::function<bool()> repairPass_;
  std::shared_ptr<platform::Timer> timer_;
  double fireDate_ = 0;          // the wall-clock date timer_ aims at
  double lastBagInterval_ = 0;   // the base interval the timer was last armed from
};

}  // namespace hvx::accounts
