/*
 * Derives a secret's loggable form by passing its value through truncation.
 */
#include "platform/log/SensitiveString.h"

#include "platform/log/TruncatedLoggingString.h"

namespace hvx {

std::string SensitiveString::description() const { return QLTruncatedLoggingStringForString(value_); }

}  // namespace hvx
