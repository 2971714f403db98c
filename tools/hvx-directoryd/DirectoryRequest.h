#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "platform/delivery/RequestSignature.h"
#include "platform/value/Data.h"
#include "platform/value/ValueDictionary.h"

namespace hvx::directoryd {

// What one POST to the directory server carried, before anything of it is trusted.
struct RawDirectoryRequest {
  std::string bagKey;       // the path without its leading "/"
  std::string queryString;  // as sent, without the "?"
  hvx::delivery::RequestHeaders headers;  // names lower-case
  hvx::Data body;           // as sent: the gzip bytes of a compressed body
};

// A request read: its body dictionary and the verdict on its signature headers.
struct DirectoryRequest {
  std::string bagKey;
  std::string queryString;
  hvx::delivery::RequestHeaders headers;
  hvx::ValueDictionary body;
  hvx::delivery::RequestSignatureCheck signature;  // valid false for an unsigned request

  // The header's text, or none.
  std::optional<std::string> header(const std::string& name) const;
  // The base64 header decoded, or none (also for text that is not base64).
  std::optional<hvx::Data> base64Header(const std::string& name) const;
};

// Bounds of a request (docs/formats.md, "Directory server").
inline constexpr size_t kMaxRequestBodyBytes = size_t{1} << 20;      // as sent
inline constexpr size_t kMaxInflatedBodyBytes = size_t{4} << 20;     // after gzip
inline constexpr size_t kMaxHeaderCount = 128;
inline constexpr size_t kMaxHeaderBytes = 64 * 1024;

struct DirectoryRequestDecoding {
  std::optional<DirectoryRequest> request;
  std::string error;  // why the request does not decode (HTTP 400)
};

// Reads a request: bounds, the body (one gzip member when it is gzip, else as it stands) as a
// binary or XML property list whose top is a dictionary (an empty body reads as an empty
// dictionary), and the signature headers checked against the bytes as sent. Pure; any thread.
DirectoryRequestDecoding decodeDirectoryRequest(const RawDirectoryRequest& raw);

}  // namespace hvx::directoryd
