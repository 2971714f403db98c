/*
 * Turns an endpoint name into a socket file name by hashing it, then joins that with run/ as a
 * path or a socket address. Both go through fileNameForEndpoint, so they agree on the file.
 */
#include "platform/ipc/IpcSocketPath.h"

#include <cstdlib>

#include "platform/crypto/Digest.h"
#include "platform/crypto/Hex.h"
#include "platform/paths/RootDirectory.h"

namespace platform {

std::string IpcSocketPath::fileNameForEndpoint(std::string_view endpointName) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(endpointName.data());
  hvx::crypto::CryptoResult<hvx::crypto::Bytes> digest =
      hvx::crypto::sha256(hvx::crypto::ByteView(bytes, endpointName.size()));
  if (!digest) std::abort();  // only a broken OpenSSL fails a digest
  // The first 8 digest bytes give 16 hex digits, so with .sock the name is 21 characters, however
  // long the endpoint name is.
  const std::string hex = hvx::crypto::hexString(hvx::crypto::ByteView(digest->data(), 8));
  return hex + ".sock";
}

std::filesystem::path IpcSocketPath::pathForEndpoint(std::string_view endpointName) {
  return RootDirectory::run() / fileNameForEndpoint(endpointName);
}

DirectorySocketAddress IpcSocketPath::addressForEndpoint(std::string_view endpointName) {
  return DirectorySocketAddress(RootDirectory::run(), fileNameForEndpoint(endpointName));
}

}  // namespace platform
