/*
 * Converts admin bodies between dictionaries and XML property lists, and rejects input whose top
 * is something else.
 */
#include "tools/hvx-pushd/AdminProtocol.h"

#include "platform/plist/XmlPlistReader.h"
#include "platform/plist/XmlPlistWriter.h"

namespace hvx::pushd {

std::string AdminProtocol::encode(const hvx::ValueDictionary& body) {
  hvx::PlistEncodeResult encoded = hvx::XmlPlistWriter::encode(hvx::Value(body));
  // A body that XML cannot hold is replaced by a dictionary with a single "error" string, so the
  // caller still gets a property list to send.
  if (!encoded) return encode({{"error", "the answer cannot be written: " + encoded.error}});
  return std::string(encoded.bytes->begin(), encoded.bytes->end());
}

std::optional<hvx::ValueDictionary> AdminProtocol::decode(const std::string& body, std::string* error) {
  if (body.empty()) return hvx::ValueDictionary();
  hvx::PlistDecodeResult decoded = hvx::XmlPlistReader::decode(std::string_view(body));
  if (!decoded) {
    *error = "the body is not a property list: " + decoded.error;
    return std::nullopt;
  }
  // A well-formed list whose top is, say, an array or a string is refused here.
  if (!decoded.value->dictionaryValue()) {
    *error = "the body is not a dictionary";
    return std::nullopt;
  }
  return *decoded.value->dictionaryValue();
}

}  // namespace hvx::pushd
