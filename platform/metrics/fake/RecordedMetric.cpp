#include "platform/metrics/fake/RecordedMetric.h"

#include <cstdio>

namespace platform {

std::string RecordedMetric::description() const {
  char id[16];
  std::snprintf(id, sizeof id, "0x%x", static_cast<unsigned>(metricId));
  QMTMetric record(className);
  for (const QMTMetric::Field& field : fields) record.setField(field.first, field.second);
  return std::string(id) + " " + record.description();
}

void PrintTo(const RecordedMetric& metric, std::ostream* out) { *out << metric.description(); }

}  // namespace platform
