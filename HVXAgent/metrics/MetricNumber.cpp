/*
 * Holds a loosely typed value as a signed, unsigned or real number, or as missing, and converts it
 * on request. The constructor picks the kind once and each accessor switches on it, with missing
 * reading as 0 or false. Integers and reals narrow differently: integers keep their low 32 bits,
 * reals are clamped.
 */
#include "HVXAgent/metrics/MetricNumber.h"

#include "HVXAgent/metrics/MetricConversions.h"

namespace hvx::metrics {

MetricNumber::MetricNumber(const hvx::Value& value) {
  switch (value.kind()) {
    case hvx::Value::Kind::Bool:
      kind_ = Kind::Signed;
      signed_ = *value.boolValue() ? 1 : 0;
      break;
    case hvx::Value::Kind::Integer:
      // Signed is tried first, so only integers above the int64_t range, such as 2^63, end up as
      // Unsigned.
      if (std::optional<int64_t> number = value.int64Value()) {
        kind_ = Kind::Signed;
        signed_ = *number;
      } else {
        kind_ = Kind::Unsigned;
        unsigned_ = value.uint64Value().value_or(0);
      }
      break;
    case hvx::Value::Kind::Double:
      kind_ = Kind::Real;
      real_ = value.doubleValue().value_or(0);
      break;
    // Any other kind assigns nothing, so the members keep their initial values.
    default:
      break;
  }
}

bool MetricNumber::boolValue() const {
  switch (kind_) {
    case Kind::Signed: return signed_ != 0;
    case Kind::Unsigned: return unsigned_ != 0;
    case Kind::Real: return real_ != 0;  // NaN counts as true, as a non-zero number does
    case Kind::Missing: break;
  }
  return false;
}

double MetricNumber::doubleValue() const {
  switch (kind_) {
    case Kind::Signed: return static_cast<double>(signed_);
    case Kind::Unsigned: return static_cast<double>(unsigned_);
    case Kind::Real: return real_;
    case Kind::Missing: break;
  }
  return 0;
}

float MetricNumber::floatValue() const {
  switch (kind_) {
    case Kind::Signed: return static_cast<float>(signed_);
    case Kind::Unsigned: return static_cast<float>(unsigned_);
    case Kind::Real: return MetricConversions::floatFromDouble(real_);
    case Kind::Missing: break;
  }
  return 0;
}

uint32_t MetricNumber::unsignedValue() const {
  switch (kind_) {
    // Wraps: -1 gives 4294967295, while a real -1.0 gives 0.
    case Kind::Signed: return static_cast<uint32_t>(signed_);
    case Kind::Unsigned: return static_cast<uint32_t>(unsigned_);
    case Kind::Real: return MetricConversions::unsigned32FromDouble(real_);
    case Kind::Missing: break;
  }
  return 0;
}

int32_t MetricNumber::integerValue() const {
  switch (kind_) {
    // Keeps the low 32 bits: 4294967301 gives 5, while the same number held as a real gives
    // 2147483647.
    case Kind::Signed: return static_cast<int32_t>(signed_);
    case Kind::Unsigned: return static_cast<int32_t>(unsigned_);
    case Kind::Real: return MetricConversions::signed32FromDouble(real_);
    case Kind::Missing: break;
  }
  return 0;
}

}  // namespace hvx::metrics
