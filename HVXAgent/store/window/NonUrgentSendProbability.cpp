#include "HVXAgent/store/window/NonUrgentSendProbability.h"

#include <cmath>
#include <string>

#include "platform/log/QLLog.h"
#include "platform/runtime/Clock.h"

namespace hvx::store {

namespace {

constexpr int64_t kSecondsPerDay = 86400;

std::optional<int64_t> wholeSeconds(const hvx::Value& value) {
  if (std::optional<int64_t> integer = value.int64Value()) return integer;
  if (std::optional<double> real = value.doubleValue()) {
    if (std::isfinite(*real) && std::fabs(*real) < 9.0e15) return static_cast<int64_t>(std::floor(*real));
  }
  return std::nullopt;
}

std::optional<double> number(const hvx::Value& value) {
  if (std::optional<double> real = value.doubleValue()) return real;
  if (std::optional<int64_t> integer = value.int64Value()) return static_cast<double>(*integer);
  if (std::optional<uint64_t> integer = value.uint64Value()) return static_cast<double>(*integer);
  return std::nullopt;
}

std::string describe(const hvx::Value* value) { return value ? value->description() : std::string("(null)"); }

}  // namespace

int64_t secondsIntoUTCDay(double date) {
  const double unix = std::floor(platform::Clock::unixTimeFromDate(date));
  int64_t seconds = static_cast<int64_t>(std::fmod(unix, static_cast<double>(kSecondsPerDay)));
  if (seconds < 0) seconds += kSecondsPerDay;
  return seconds;
}

int64_t utcDayNumber(double date) {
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
      continue;
    }
    const hvx::Value* startValue = window->find("start-time");
    const hvx::Value* endValue = window->find("end-time");
    const hvx::Value* probabilityValue = window->find("probability");
    const std::optional<int64_t> start = startValue ? wholeSeconds(*startValue) : std::nullopt;
    const std::optional<int64_t> end = endValue ? wholeSeconds(*endValue) : std::nullopt;
    const std::optional<double> probability = probabilityValue ? number(*probabilityValue) : std::nullopt;
    if (!start || !end || !probability) {
      QLWarn("Non-urgent internet send probability window is not fully defined: (%@, %@, %@)", describe(startValue),
             describe(endValue), describe(probabilityValue));
      continue;
    }
    if (secondsNow < *start || secondsNow > *end) continue;
    QLLog("We are currently in send window (%@, %@, %@). The time is currently %ld", startValue->description(),
          endValue->description(), probabilityValue->description(), secondsNow);
    result = std::isnan(*probability) ? 0.0 : std::fmin(1.0, std::fmax(0.0, *probability));
    if (lastAttempt && utcDayNumber(*lastAttempt) == utcDayNumber(now)) {
      const int64_t lastSeconds = secondsIntoUTCDay(*lastAttempt);
      if (lastSeconds >= *start && lastSeconds <= *end) {
        QLLog("Last non-urgent internet message attempt %ld is in this window - forcing probability to 0.0",
              lastSeconds);
        result = 0.0;
      }
    }
    break;
  }
  QLLog("Using non-urgent internet send probability %f for the current window.", result);
  return result;
}

}  // namespace hvx::store
