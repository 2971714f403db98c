// Feeds the messaging bag's non-urgent send windows from arbitrary bytes: the first four bytes
// pick the time of day and the last roll, the rest is the XML property list the bag file would
// hold under "tv-low-priority-send-window-constraints". Whatever the list holds, the
// probability is a number in [0, 1].
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include "HVXAgent/store/window/NonUrgentSendProbability.h"
#include "fuzz/support/PrepareProcess.h"
#include "platform/plist/XmlPlistReader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    hvx::fuzz::prepareProcess();
    return true;
  }();
  (void)quiet;
  if (size < 4) return 0;
  constexpr double kMidnight = 788918400;  // 2026-01-01 00:00:00 UTC
  const double now = kMidnight + ((data[0] << 8 | data[1]) % 86400) * 1.37;
  std::optional<double> lastAttempt;
  if (data[2] & 1) lastAttempt = now - (data[3] << 8 | data[2]) * 3.0;
  hvx::PlistDecodeResult decoded = hvx::XmlPlistReader::decode(std::span<const uint8_t>(data + 4, size - 4));
  if (!decoded) return 0;
  const double p = hvx::store::nonUrgentInternetSendProbability(decoded.value, now, lastAttempt);
  if (!(p >= 0.0 && p <= 1.0)) std::abort();
  return 0;
}
