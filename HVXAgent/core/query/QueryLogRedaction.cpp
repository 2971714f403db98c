/*
 * Describes a query value for the log, replacing what sits under the handle-carrying keys with a
 * truncated description and leaving other keys to the default one.
 */
#include "HVXAgent/core/query/QueryLogRedaction.h"

#include <string_view>

#include "HVXAgent/core/query/QueryKeys.h"
#include "platform/log/TruncatedLoggingString.h"
#include "platform/log/TruncatedValueDescription.h"

namespace hvx::core {

namespace {


bool isHandleEntry(std::string_view key) {
  return key == query_keys::kDestinations || key == query_keys::kDestination || key == query_keys::kCache;
}

void appendTruncated(std::string& out, const hvx::Value& value, int) {
  // Keys are truncated as well as values because status dictionaries use the URIs themselves as
  // keys.
  out += hvx::truncatedLoggingDescription(value, /*truncateKeys=*/true);
}

}  // namespace

std::string redactedQueryDescription(const hvx::Value& value) {
  static const hvx::Value::Redactor redactor = [](std::string_view key,
                                                  const hvx::Value& item) -> std::optional<std::string> {
    if (!isHandleEntry(key)) return std::nullopt;
    std::string out;
    appendTruncated(out, item, 0);
    return out;
  };
  return value.description(redactor);
}

}  // namespace hvx::core
