#pragma once

#include <optional>

namespace hvx::metrics {

// Which relay events are reported, so that on any one GMT day only one side of a relay session
// reports and nothing is reported within five minutes of midnight GMT.
class TrexaSampling {
 public:
  // True when the event is reported: always without an initiator flag and on internal builds;
  // otherwise never from 23:55 to 00:05 GMT (both minutes included), and else the initiator on
  // even days of the month and the other side on odd days. A date whose calendar cannot be read
  // reports nothing. Any thread.
  static bool shouldReport(double date, std::optional<bool> isInitiator, bool isInternalInstall);
};

}  // namespace hvx::metrics
