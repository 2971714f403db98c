/*
 * Turns the raw parts of one POST into a DirectoryRequest or a reason for refusing it. The cheap
 * size checks come first, then the body is inflated if needed and decoded as a property list, and
 * the signature is checked last. The header helpers serve the later handling of the request.
 */
#include "tools/hvx-directoryd/DirectoryRequest.h"

#include "platform/gzip/Gzip.h"
#include "platform/plist/PlistDictionaryDecoder.h"
#include "platform/strings/Base64Data.h"

namespace hvx::directoryd {
namespace {

constexpr uint8_t kGzipMagic[] = {0x1f, 0x8b};

bool looksGzipped(const hvx::Data& body) { return body.size() >= 2 && body[0] == kGzipMagic[0] && body[1] == kGzipMagic[1]; }

}  // namespace

// Names are compared as they stand, so callers pass them in lower case, the form the headers are
// stored in.
std::optional<std::string> DirectoryRequest::header(const std::string& name) const {
  auto found = headers.find(name);
  if (found == headers.end()) return std::nullopt;
  return found->second;
}

std::optional<hvx::Data> DirectoryRequest::base64Header(const std::string& name) const {
  std::optional<std::string> text = header(name);
  if (!text) return std::nullopt;
  return _PXDataFromBase64String(*text);
}

DirectoryRequestDecoding decodeDirectoryRequest(const RawDirectoryRequest& raw) {
  if (raw.body.size() > kMaxRequestBodyBytes) return {std::nullopt, "the body is larger than the server takes"};
  if (raw.headers.size() > kMaxHeaderCount) return {std::nullopt, "too many headers"};
  size_t headerBytes = 0;
  for (const auto& [name, value] : raw.headers) headerBytes += name.size() + value.size();
  if (headerBytes > kMaxHeaderBytes) return {std::nullopt, "the headers are larger than the server takes"};

  hvx::Data content;
  // Neither a binary nor an XML property list begins with these two bytes, so they are enough to
  // tell the forms apart.
  if (looksGzipped(raw.body)) {
    // The bound goes to the decompressor itself, so a small body cannot grow past 4 MiB in memory.
    hvx::gzip::InflateResult inflated = hvx::gzip::decompress(raw.body, kMaxInflatedBodyBytes);
    if (inflated.status == hvx::gzip::InflateStatus::tooLarge) return {std::nullopt, "the body inflates past the bound"};
    if (inflated.status != hvx::gzip::InflateStatus::ok) return {std::nullopt, "the body is not one gzip member"};
    content = std::move(inflated.bytes);
  } else {
    content = raw.body;
  }

  DirectoryRequest request;
  request.bagKey = raw.bagKey;
  request.queryString = raw.queryString;
  request.headers = raw.headers;
  if (!content.empty()) {
    hvx::PlistDictionaryResult decoded = hvx::decodePlistDictionary(content, kMaxInflatedBodyBytes);
    if (!decoded) return {std::nullopt, "the body does not decode: " + decoded.error};
    request.body = std::move(*decoded.dictionary);
  }
  // Uses raw.body and not the inflated content. A failed check is no decoding error: the verdict
  // travels with the request, and the handlers decide on it.
  request.signature = hvx::delivery::checkRequestSignature(
      raw.headers, {raw.bagKey, raw.queryString, std::span<const uint8_t>(raw.body.data(), raw.body.size())});
  return {std::move(request), ""};
}

}  // namespace hvx::directoryd
