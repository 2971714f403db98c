// hvx-directoryd's request decoder on bytes a client sends: the first byte picks how many
// header lines ("name: value") come before the body, the rest is the body as sent (plain or
// gzip). Any input must decode or be refused without a crash, a leak or an unbounded cost.
#include <cstddef>
#include <cstdint>
#include <string>

#include "tools/hvx-directoryd/DirectoryRequest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t headerLines = data[0] % 8;
  size_t at = 1;
  hvx::directoryd::RawDirectoryRequest raw;
  raw.bagKey = "id-register";
  while (headerLines > 0 && at < size) {
    size_t end = at;
    while (end < size && data[end] != '\n') ++end;
    const std::string line(reinterpret_cast<const char*>(data + at), end - at);
    const size_t colon = line.find(':');
    if (colon != std::string::npos) raw.headers[line.substr(0, colon)] = line.substr(colon + 1);
    at = end + 1;
    --headerLines;
  }
  if (at < size) raw.body.assign(data + at, data + size);
  hvx::directoryd::DirectoryRequestDecoding decoded = hvx::directoryd::decodeDirectoryRequest(raw);
  if (decoded.request) (void)decoded.request->base64Header("x-push-token");
  return 0;
}
