/*
 * Converts connection data to property-list bytes and back, with both directions sharing the same
 * four key names. Encoding writes every key, using null for an absent field. Decoding is all or
 * nothing: it fills a fresh struct entry by entry, and the first unknown key or value of the wrong
 * kind discards the whole result, so a caller never sees a half-read archive.
 */
#include "HVXAgent/sessions/connection/SessionConnectionArchive.h"

#include "platform/plist/BinaryPlistReader.h"
#include "platform/plist/BinaryPlistWriter.h"
#include "platform/value/Value.h"
#include "platform/value/ValueDictionary.h"

namespace hvx {

namespace {

constexpr const char* kSessionArchiveConnectionData = "connectionData";
constexpr const char* kSessionArchiveSKEData = "skeData";
constexpr const char* kSessionArchiveCallInfoData = "callInfoData";
constexpr const char* kSessionArchiveCN = "cn";
// An archive holds three blobs of a few dozen bytes and a name: anything near this is not one.
constexpr uint64_t kSessionArchiveMaxBytes = 64 * 1024;

// Keeps an unset field in the dictionary as a null value, so the encoder's output has the same
// four keys whichever fields are set.
template <typename T>
hvx::Value sessionArchiveValueOrNull(const std::optional<T>& value) {
  return value ? hvx::Value(*value) : hvx::Value();
}

}  // namespace

std::optional<hvx::Data> encodeSessionConnectionArchive(const SessionConnectionArchive& archive) {
  // Call info or a name alone does not make an archive; one of these two blobs must be present,
  // even if it is empty.
  if (!archive.connectionData && !archive.skeData) return std::nullopt;
  hvx::ValueDictionary top;
  top.set(kSessionArchiveConnectionData, sessionArchiveValueOrNull(archive.connectionData));
  top.set(kSessionArchiveSKEData, sessionArchiveValueOrNull(archive.skeData));
  top.set(kSessionArchiveCallInfoData, sessionArchiveValueOrNull(archive.callInfoData));
  top.set(kSessionArchiveCN, sessionArchiveValueOrNull(archive.cn));
  PlistEncodeResult encoded = BinaryPlistWriter::encode(hvx::Value(std::move(top)));
  return std::move(encoded.bytes);
}

std::optional<SessionConnectionArchive> decodeSessionConnectionArchive(std::span<const uint8_t> bytes) {
  // These limits bound what the reader may expand before any key is looked at; sixteen values
  // leave room above the four entries an archive has.
  PlistLimits limits;
  limits.maxExpandedValues = 16;
  limits.maxExpandedBytes = kSessionArchiveMaxBytes;
  const PlistDecodeResult decoded = BinaryPlistReader::decode(bytes, limits);
  if (!decoded) return std::nullopt;
  const ValueDictionary* top = decoded.value->dictionaryValue();
  if (!top) return std::nullopt;
  SessionConnectionArchive archive;
  for (const auto& entry : *top) {
    const std::string& key = entry.first;
    const hvx::Value& value = entry.second;
    // A null leaves its field unset, but the key must still be known: a null "cn" is accepted,
    // while a null under another name rejects the archive.
    if (value.isNull()) {
      if (key != kSessionArchiveConnectionData && key != kSessionArchiveSKEData && key != kSessionArchiveCallInfoData &&
          key != kSessionArchiveCN)
        return std::nullopt;
      continue;
    }
    if (key == kSessionArchiveCN) {
      if (!value.stringValue()) return std::nullopt;
      archive.cn = *value.stringValue();
      continue;
    }
    // An unknown key gives a null slot, which the next check rejects along with a value that is
    // not data. A missing key is not an error, so an empty dictionary decodes to a struct with
    // four unset fields.
    std::optional<hvx::Data>* slot = key == kSessionArchiveConnectionData ? &archive.connectionData
                                     : key == kSessionArchiveSKEData       ? &archive.skeData
                                     : key == kSessionArchiveCallInfoData  ? &archive.callInfoData
                                                                           : nullptr;
    if (!slot || !value.dataValue()) return std::nullopt;
    *slot = *value.dataValue();
  }
  return archive;
}

}  // namespace hvx
