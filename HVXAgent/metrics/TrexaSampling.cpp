/*
 * Decides whether one relay event is reported, testing the exemptions first, then the minutes
 * around midnight, then the parity of the day.
 */
#include "HVXAgent/metrics/TrexaSampling.h"

#include "HVXAgent/metrics/GMTDateFields.h"

namespace hvx::metrics {

bool TrexaSampling::shouldReport(double date, std::optional<bool> isInitiator, bool isInternalInstall) {
  // Comes before the date is read, so an exempt event is reported even when its date has no
  // readable calendar.
  if (!isInitiator || isInternalInstall) return true;
  const std::optional<GMTDateFields> fields = GMTDateFields::fromDate(date);
  if (!fields) return false;
  // 23:54 and 00:06 are the nearest minutes that still pass.
  if (fields->hour == 23 && fields->minute >= 55) return false;
  if (fields->hour == 0 && fields->minute <= 5) return false;
  const bool evenDay = fields->dayOfMonth % 2 == 0;
  return *isInitiator ? evenDay : !evenDay;
}

}  // namespace hvx::metrics
