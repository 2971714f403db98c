#pragma once

// Everything a subsystem needs to log: the structured log (hvx::logDefault, ...), the
// foundation calls (QLLog, QLWarn, QLAlwaysLog, QLLogString and their gates), the legacy
// lines (HVXLogV, HVXWarnV, HVXLogTransport, HVXLogEventV and their gates), truncation of
// secrets, and backtraces.
#include "platform/log/Backtrace.h"
#include "platform/log/HVXLog.h"
#include "platform/log/LogHandle.h"
#include "platform/log/LoggingStringForArray.h"
#include "platform/log/QLLog.h"
#include "platform/log/SensitiveString.h"
#include "platform/log/StructuredLog.h"
#include "platform/log/TruncatedLoggingString.h"
