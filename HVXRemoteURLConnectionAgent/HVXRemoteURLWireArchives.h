#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/urlconnection/QLRemoteURLConnection.h"
#include "platform/value/Data.h"

// The objects inside a message between the paired devices' URL agents travel as archives, in one
// of two forms (docs/formats.md, "The URL agents' messages between paired devices"): a plain
// archive, or a keyed secure archive the responder writes for a sender whose service
// compatibility version is above 2. One strict reader takes either form, and only the kind the
// caller expects. Empty data stands for "none". Pure; any thread.

enum class HVXRemoteURLArchiveForm { plain, keyedSecure };

// The kinds of object, as the archive names them.
inline constexpr const char* kHVXRemoteURLArchiveKindRequest = "URLRequest";
inline constexpr const char* kHVXRemoteURLArchiveKindHeaderFields = "HeaderFields";
inline constexpr const char* kHVXRemoteURLArchiveKindURL = "URL";
inline constexpr const char* kHVXRemoteURLArchiveKindError = "Error";

using HVXRemoteURLHeaderFields = std::vector<std::pair<std::string, std::string>>;

// True when the archive form is used for a sender of this service compatibility version.
inline HVXRemoteURLArchiveForm HVXRemoteURLArchiveFormForVersion(int64_t serviceMinCompatibilityVersion) {
  return serviceMinCompatibilityVersion > 2 ? HVXRemoteURLArchiveForm::keyedSecure : HVXRemoteURLArchiveForm::plain;
}

hvx::Data HVXArchiveRemoteURLRequest(const platform::RemoteURLRequest& request, HVXRemoteURLArchiveForm form);
hvx::Data HVXArchiveRemoteURLHeaderFields(const HVXRemoteURLHeaderFields& fields, HVXRemoteURLArchiveForm form);
hvx::Data HVXArchiveRemoteURL(const std::string& url, HVXRemoteURLArchiveForm form);
// {"domain", "code", "userInfo": {"NSLocalizedDescription", "CurlCode" when not 0}}; the
// domain is the error's own, or the local requests' when it has none.
hvx::Data HVXArchiveRemoteURLError(const platform::RemoteURLLoadError& error, HVXRemoteURLArchiveForm form);

// Absent (with `reason`) for data that is not an archive of the kind, in either form.
std::optional<platform::RemoteURLRequest> HVXUnarchiveRemoteURLRequest(std::span<const uint8_t> data,
                                                                       std::string* reason);
std::optional<HVXRemoteURLHeaderFields> HVXUnarchiveRemoteURLHeaderFields(std::span<const uint8_t> data,
                                                                          std::string* reason);
std::optional<std::string> HVXUnarchiveRemoteURL(std::span<const uint8_t> data, std::string* reason);
std::optional<platform::RemoteURLLoadError> HVXUnarchiveRemoteURLError(std::span<const uint8_t> data,
                                                                       std::string* reason);
