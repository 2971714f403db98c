// Feeds binary property lists to the URL agent's decoding of a local request: the "request"
// archive and the option keys. Whatever decodes must be a request a load may start: a URL, an
// HTTP token as its method, header fields without line breaks, a positive time-out of at most
// 600 s; and its archive must decode to the same request again.
#include <cstdlib>
#include <span>
#include <string>

#include "HVXRemoteURLConnectionAgent/HVXRemoteURLArchives.h"
#include "platform/plist/BinaryPlistReader.h"

namespace {

void remoteURLLocalRequestFuzzCheck(const platform::RemoteURLRequest& request) {
  if (request.url.empty() || request.method.empty() || request.method.find_first_of(" \r\n") != std::string::npos) {
    std::abort();
  }
  for (const auto& [name, value] : request.headers) {
    if (name.empty() || (name + value).find_first_of("\r\n") != std::string::npos) std::abort();
  }
  if (!(request.timeoutSeconds > 0) || request.timeoutSeconds > 600) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  hvx::PlistDecodeResult decoded = hvx::BinaryPlistReader::decode(std::span<const uint8_t>(data, size));
  if (!decoded || !decoded.value->dictionaryValue()) return 0;
  std::string reason;
  std::optional<HVXRemoteURLLocalRequest> local =
      HVXDecodeRemoteURLLocalRequest(*decoded.value->dictionaryValue(), &reason);
  if (!local) {
    if (reason.empty()) std::abort();  // a refusal always says why
    return 0;
  }
  remoteURLLocalRequestFuzzCheck(local->request);
  const hvx::Value archive = HVXRemoteURLRequestArchive(local->request);
  std::optional<platform::RemoteURLRequest> again = HVXDecodeRemoteURLRequestArchive(&archive, &reason);
  if (!again || again->url != local->request.url || again->method != local->request.method ||
      again->body != local->request.body || again->headers.size() != local->request.headers.size()) {
    std::abort();
  }
  return 0;
}
