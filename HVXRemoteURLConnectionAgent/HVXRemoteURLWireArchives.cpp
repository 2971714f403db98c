/*
 * Turns requests, header fields, URLs and load errors into encoded dictionaries and back. Each
 * writer ends in wireArchive, which wraps the object in an envelope of class name and root. Each
 * reader starts in wireArchiveRoot, which checks that envelope and hands back the root, and then
 * checks the object itself. The functions share no state; a reader that refuses its input returns
 * an empty optional.
 */
#include "HVXRemoteURLConnectionAgent/HVXRemoteURLWireArchives.h"


#include "HVXRemoteURLConnectionAgent/HVXRemoteURLArchives.h"
#include "platform/messaging/QJCoding.h"
#include "platform/value/Value.h"

namespace {

constexpr const char* kWireArchiveArchiverKey = "$archiver";
constexpr const char* kWireArchiveVersionKey = "$version";
constexpr const char* kWireArchiveClassKey = "$class";
constexpr const char* kWireArchiveRootKey = "root";
constexpr const char* kWireArchiveArchiver = "HVXKeyedArchiver";
constexpr int64_t kWireArchiveVersion = 1;
// These three limits are checked when reading, and a value exactly at its limit passes: a URL of
// 8192 bytes is accepted, one of 8193 is refused.
constexpr size_t kWireArchiveMaxURLBytes = 8192;
constexpr size_t kWireArchiveMaxHeaderFields = 256;
constexpr size_t kWireArchiveMaxDescriptionBytes = 4096;

// The plain form has two keys, class and root; the keyed form adds archiver and version, which
// makes four. wireArchiveRoot compares the number of keys with these totals, so a key added here
// needs the same change there.
hvx::Data wireArchive(const char* kind, hvx::Value root, HVXRemoteURLArchiveForm form) {
  hvx::ValueDictionary archive;
  if (form == HVXRemoteURLArchiveForm::keyedSecure) {
    archive.set(kWireArchiveArchiverKey, hvx::Value(kWireArchiveArchiver));
    archive.set(kWireArchiveVersionKey, hvx::Value(kWireArchiveVersion));
  }
  archive.set(kWireArchiveClassKey, hvx::Value(kind));
  archive.set(kWireArchiveRootKey, std::move(root));
  // A dictionary that can't be encoded gives empty data; there is no separate error channel.
  return QJEncodeDictionary(archive).value_or(hvx::Data());
}

// The root of an archive of `kind` in either form; null (with `reason`) for anything else: not a
// dictionary, another class, a keyed archive of another archiver or version, or keys beyond the
// form's.
std::optional<hvx::Value> wireArchiveRoot(std::span<const uint8_t> data, const char* kind, std::string* reason) {
  auto refuse = [reason](const char* why) -> std::optional<hvx::Value> {
    if (reason) *reason = why;
    return std::nullopt;
  };
  std::optional<hvx::ValueDictionary> archive = QJDecodeDictionary(data);
  if (!archive) return refuse("not an archive");
  // Two keys are expected until the archiver key shows up and raises the count to four. A plain
  // archive with a stray version key has three, so it passes the class check and is then refused
  // by the count.
  size_t expectedKeys = 2;
  if (const hvx::Value* archiver = archive->find(kWireArchiveArchiverKey)) {
    const hvx::Value* version = archive->find(kWireArchiveVersionKey);
    // The order protects the dereferences: type before text, presence before number. A version
    // that is not an integer yields an empty optional, which is unequal to 1 and so is refused
    // too.
    if (!archiver->stringValue() || *archiver->stringValue() != kWireArchiveArchiver || !version ||
        version->int64Value() != kWireArchiveVersion) {
      return refuse("an archive of another archiver or version");
    }
    expectedKeys = 4;
  }
  const hvx::Value* className = archive->find(kWireArchiveClassKey);
  // The left side is a std::string, so this compares the text and not the pointers.
  if (!className || !className->stringValue() || *className->stringValue() != kind) {
    return refuse("an archive of another class");
  }
  const hvx::Value* root = archive->find(kWireArchiveRootKey);
  // By now each key the form requires has been found, so an equal count proves that there are no
  // others.
  if (!root || archive->size() != expectedKeys) return refuse("an archive with other keys");
  // Copied out, because `archive` ends with this call.
  return *root;
}

}  // namespace

hvx::Data HVXArchiveRemoteURLRequest(const platform::RemoteURLRequest& request, HVXRemoteURLArchiveForm form) {
  return wireArchive(kHVXRemoteURLArchiveKindRequest, HVXRemoteURLRequestArchive(request), form);
}

// Passing through a dictionary means a round trip is not pair for pair: two Accept fields with the
// values a and b are written as one with "a, b" and read back as a single pair. The order read
// back is the dictionary's, not that of `fields`.
hvx::Data HVXArchiveRemoteURLHeaderFields(const HVXRemoteURLHeaderFields& fields, HVXRemoteURLArchiveForm form) {
  hvx::ValueDictionary dictionary;
  for (const auto& [name, value] : fields) {
    // Repeated fields join as one, comma-separated.
    if (hvx::Value* existing = dictionary.find(name); existing && existing->stringValue()) {
      *existing = hvx::Value(*existing->stringValue() + ", " + value);
    } else {
      dictionary.set(name, hvx::Value(value));
    }
  }
  return wireArchive(kHVXRemoteURLArchiveKindHeaderFields, hvx::Value(std::move(dictionary)), form);
}

hvx::Data HVXArchiveRemoteURL(const std::string& url, HVXRemoteURLArchiveForm form) {
  return wireArchive(kHVXRemoteURLArchiveKindURL, hvx::Value(url), form);
}

hvx::Data HVXArchiveRemoteURLError(const platform::RemoteURLLoadError& error, HVXRemoteURLArchiveForm form) {
  return wireArchive(kHVXRemoteURLArchiveKindError,
                     HVXRemoteURLErrorArchive(error.code, error.description, error.curlCode, error.domain), form);
}

std::optional<platform::RemoteURLRequest> HVXUnarchiveRemoteURLRequest(std::span<const uint8_t> data,
                                                                       std::string* reason) {
  std::optional<hvx::Value> root = wireArchiveRoot(data, kHVXRemoteURLArchiveKindRequest, reason);
  if (!root) return std::nullopt;
  // If decoding fails, the length check is skipped and the empty result is returned with whatever
  // reason the decoder gave.
  std::optional<platform::RemoteURLRequest> request = HVXDecodeRemoteURLRequestArchive(&*root, reason);
  if (request && request->url.size() > kWireArchiveMaxURLBytes) {
    if (reason) *reason = "the URL is too long";
    return std::nullopt;
  }
  return request;
}

std::optional<HVXRemoteURLHeaderFields> HVXUnarchiveRemoteURLHeaderFields(std::span<const uint8_t> data,
                                                                          std::string* reason) {
  std::optional<hvx::Value> root = wireArchiveRoot(data, kHVXRemoteURLArchiveKindHeaderFields, reason);
  if (!root) return std::nullopt;
  const hvx::ValueDictionary* dictionary = root->dictionaryValue();
  // The count is checked before the loop, so at most 256 fields are examined and copied.
  if (!dictionary || dictionary->size() > kWireArchiveMaxHeaderFields) {
    if (reason) *reason = "the header fields are not a dictionary of at most 256";
    return std::nullopt;
  }
  HVXRemoteURLHeaderFields fields;
  for (const auto& [name, value] : *dictionary) {
    const std::string* text = value.stringValue();
    // One bad name or value refuses the whole set; no partial list is returned. `text` is tested
    // before it is dereferenced, which covers values that are not strings.
    if (!HVXRemoteURLIsHTTPToken(std::string(name)) || !text || !HVXRemoteURLIsHeaderValue(*text)) {
      if (reason) *reason = "bad header field";
      return std::nullopt;
    }
    fields.emplace_back(std::string(name), *text);
  }
  return fields;
}

std::optional<std::string> HVXUnarchiveRemoteURL(std::span<const uint8_t> data, std::string* reason) {
  std::optional<hvx::Value> root = wireArchiveRoot(data, kHVXRemoteURLArchiveKindURL, reason);
  if (!root) return std::nullopt;
  const std::string* url = root->stringValue();
  // Only type and length are checked here; the text is not parsed as a URL.
  if (!url || url->empty() || url->size() > kWireArchiveMaxURLBytes) {
    if (reason) *reason = "the URL is not a string of 1 to 8192 bytes";
    return std::nullopt;
  }
  return *url;
}

// Domain and code are required; userInfo and its two entries are optional, and an absent one
// leaves the default of RemoteURLLoadError in place. Unlike the envelope, these inner dictionaries
// may hold further keys, which are ignored.
std::optional<platform::RemoteURLLoadError> HVXUnarchiveRemoteURLError(std::span<const uint8_t> data,
                                                                       std::string* reason) {
  auto refuse = [reason](const char* why) -> std::optional<platform::RemoteURLLoadError> {
    if (reason) *reason = why;
    return std::nullopt;
  };
  std::optional<hvx::Value> root = wireArchiveRoot(data, kHVXRemoteURLArchiveKindError, reason);
  if (!root) return std::nullopt;
  const hvx::ValueDictionary* fields = root->dictionaryValue();
  if (!fields) return refuse("the error is not a dictionary");
  const hvx::Value* domain = fields->find("domain");
  const hvx::Value* code = fields->find("code");
  if (!domain || !domain->stringValue() || domain->stringValue()->empty() || !code || !code->int64Value()) {
    return refuse("the error has no domain or code");
  }
  platform::RemoteURLLoadError error;
  error.domain = *domain->stringValue();
  error.code = *code->int64Value();
  if (const hvx::Value* userInfo = fields->find("userInfo")) {
    const hvx::ValueDictionary* info = userInfo->dictionaryValue();
    if (!info) return refuse("the error's userInfo is not a dictionary");
    if (const hvx::Value* description = info->find("NSLocalizedDescription")) {
      // An entry that is present must be well formed: a description of the wrong type or above
      // 4096 bytes refuses the whole error instead of being dropped. An empty description is
      // accepted.
      if (!description->stringValue() || description->stringValue()->size() > kWireArchiveMaxDescriptionBytes) {
        return refuse("the error's description is not a short string");
      }
      error.description = *description->stringValue();
    }
    if (const hvx::Value* curlCode = info->find("CurlCode")) {
      if (!curlCode->int64Value()) return refuse("the error's CurlCode is not an integer");
      error.curlCode = *curlCode->int64Value();
    }
  }
  return error;
}
