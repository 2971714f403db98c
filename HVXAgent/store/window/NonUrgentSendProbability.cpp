/*
 * Works out how likely a non-urgent send may be at a given moment, from a list of daily UTC time
 * windows. The dates are reduced to a second of the day and a day number; the first well-formed
 * window containing the current second supplies the probability, clamped to 0 to 1. A previous
 * roll in that same window on the same day turns the result into 0. Missing or malformed
 * configuration leaves the default of 1.0, so sending is restricted only by a window that matches.
 */
#include "HVXAgent/store/window/NonUrgentSendProbability.h"

#include <cmath>
#include <string>

#include "platform/log/QLLog.h"
#include "platform/runtime/Clock.h"

namespace hvx::store {

namespace {

constexpr int64_t kSecondsPerDay = 86400;

// Reads an integer (or a real, at its floor) into `out`; false for anything else. Plain out
// parameters rather than optionals keep the optimiser's maybe-uninitialised analysis quiet.
bool wholeSeconds(const hvx::Value* value, int64_t* out) {
  if (!value) return false;
  if (std::optional<int64_t> integer = value->int64Value()) {
    *out = *integer;
    return true;
  }
  if (std::optional<double> real = value->doubleValue()) {
    // Casting NaN, an infinity or a value beyond the int64_t range is undefined, so such reals are
    // refused before the cast.
    if (!std::isfinite(*real) || std::fabs(*real) >= 9.0e15) return false;
    *out = static_cast<int64_t>(std::floor(*real));
    return true;
  }
  return false;
}

// Tries real, signed, then unsigned, so integers too large for int64_t still convert. NaN passes
// through and is dealt with by the caller.
bool number(const hvx::Value* value, double* out) {
  if (!value) return false;
  if (std::optional<double> real = value->doubleValue()) {
    *out = *real;
    return true;
  }
  if (std::optional<int64_t> integer = value->int64Value()) {
    *out = static_cast<double>(*integer);
    return true;
  }
  if (std::optional<uint64_t> integer = value->uint64Value()) {
    *out = static_cast<double>(*integer);
    return true;
  }
  return false;
}

std::string describe(const hvx::Value* value) { return value ? value->description() : std::string("(null)"); }

}  // namespace

int64_t secondsIntoUTCDay(double date) {
  const double unix = std::floor(platform::Clock::unixTimeFromDate(date));
  int64_t seconds = static_cast<int64_t>(std::fmod(unix, static_cast<double>(kSecondsPerDay)));
  // fmod keeps the sign of its first operand, so dates before 1970 come out negative: -1 becomes
  // 86399, the last second of the day before.
  if (seconds < 0) seconds += kSecondsPerDay;
  return seconds;
}

int64_t utcDayNumber(double date) {
  // Floor rather than truncation, so second -1 falls on day -1 and not on day 0.
  return static_cast<int64_t>(std::floor(platform::Clock::unixTimeFromDate(date) / kSecondsPerDay));
}

double nonUrgentInternetSendProbability(const std::optional<hvx::Value>& windows, double now,
                                        const std::optional<double>& lastAttempt) {
  if (!windows) {
    QLLog("Non-urgent internet send probability windows are not specified in the server bag - returning 1.0");
    return 1.0;
  }
  const hvx::Value::Array* list = windows->arrayValue();
  if (!list) {
    QLWarn("Non-urgent internet send probability windows is not of the correct type! Returning probability = 1.0. %@",
           windows->description());
    return 1.0;
  }
  const int64_t secondsNow = secondsIntoUTCDay(now);
  double result = 1.0;
  for (const hvx::Value& element : *list) {
    const hvx::ValueDictionary* window = element.dictionaryValue();
    if (!window) {
      QLWarn("Non-urgent internet send probability window is not of the correct type! %@", element.description());
      // Skips just this element; a later valid window can still match.
      continue;
    }
    const hvx::Value* startValue = window->find("start-time");
    const hvx::Value* endValue = window->find("end-time");
    const hvx::Value* probabilityValue = window->find("probability");
    int64_t start = 0;
    int64_t end = 0;
    double probability = 0;
    if (!wholeSeconds(startValue, &start) || !wholeSeconds(endValue, &end) || !number(probabilityValue, &probability)) {
      QLWarn("Non-urgent internet send probability window is not fully defined: (%@, %@, %@)", describe(startValue),
             describe(endValue), describe(probabilityValue));
      continue;
    }
    // Both ends count: a window from 3600 to 7200 still matches at 7200. A span across midnight
    // needs two windows, since a start above the end matches nothing.
    if (secondsNow < start || secondsNow > end) continue;
    QLLog("We are currently in send window (%@, %@, %@). The time is currently %ld", startValue->description(),
          endValue->description(), probabilityValue->description(), secondsNow);
    // Out-of-range values are pulled in, 1.7 to 1.0 and -0.2 to 0.0, and NaN counts as 0.0.
    result = std::isnan(probability) ? 0.0 : std::fmin(1.0, std::fmax(0.0, probability));
    // Seconds of the day repeat daily, so the day numbers are compared too. Otherwise a roll at
    // 4000 s yesterday would block a window from 3600 to 7200 today.
    if (lastAttempt && utcDayNumber(*lastAttempt) == utcDayNumber(now)) {
      const int64_t lastSeconds = secondsIntoUTCDay(*lastAttempt);
      if (lastSeconds >= start && lastSeconds <= end) {
        QLLog("Last non-urgent internet message attempt %ld is in this window - forcing probability to 0.0",
              lastSeconds);
        result = 0.0;
      }
    }
    // The first match decides, even when it was forced to 0.0; later overlapping windows are not
    // consulted.
    break;
  }
  QLLog("Using non-urgent internet send probability %f for the current window.", result);
  return result;
}

}  // namespace hvx::store
