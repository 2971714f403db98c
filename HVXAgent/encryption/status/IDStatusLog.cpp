/*
 * Builds the text that ID-status log lines print for status updates, status maps and lists of
 * URIs. The describe functions pass each URI they list through loggableURI, so how much of a
 * handle shows is decided in one place. Service names and status values are printed whole.
 */
#include "HVXAgent/encryption/status/IDStatusLog.h"

#include "platform/log/TruncatedLoggingString.h"
#include "platform/value/ValueDictionary.h"

namespace hvx::encryption {

std::string loggableURI(const std::string& uri) { return QLTruncatedLoggingStringForString(uri); }

std::string describeUpdates(const std::map<std::string, int64_t>& updates) {
  std::string text = "{";
  for (const auto& [uri, status] : updates) {
    // The size is 1 while the text holds just the opening brace, so the separator goes before each
    // entry but the first.
    if (text.size() > 1) text += ", ";
    text += loggableURI(uri) + " = " + std::to_string(status);
  }
  return text + "}";
}

std::string describeStatusMap(const hvx::Value& map) {
  const hvx::ValueDictionary* services = map.dictionaryValue();
  if (!services) return map.description();
  std::string text = "{";
  for (const auto& [service, statuses] : *services) {
    if (text.size() > 1) text += "; ";
    text += service + " = {";
    const hvx::ValueDictionary* entries = statuses.dictionaryValue();
    // The size test used for services would not work here, as the text already holds the service
    // name. A service whose value is not a dictionary prints as an empty pair of braces.
    bool first = true;
    if (entries) {
      for (const auto& [uri, status] : *entries) {
        text += (first ? "" : ", ") + loggableURI(uri) + " = " + status.description();
        first = false;
      }
    }
    text += "}";
  }
  return text + "}";
}

std::string describeURIs(const std::vector<std::string>& uris) {
  std::string text = "(";
  for (size_t i = 0; i < uris.size(); ++i) text += (i ? ", " : "") + loggableURI(uris[i]);
  return text + ")";
}

}  // namespace hvx::encryption
