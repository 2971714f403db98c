#include "platform/ipc/IpcSocketPath.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include "platform/crypto/Digest.h"
#include "platform/crypto/Hex.h"
#include "platform/paths/RootDirectory.h"

namespace platform {

std::string IpcSocketPath::fileNameForEndpoint(std::string_view endpointName) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(endpointName.data());
  hvx::crypto::CryptoResult<hvx::crypto::Bytes> digest =
      hvx::crypto::sha256(hvx::crypto::ByteView(bytes, endpointName.size()));
  if (!digest) std::abort();  // only a broken OpenSSL fails a digest
  const std::string hex = hvx::crypto::hexString(hvx::crypto::ByteView(digest->data(), 8));
  return hex + ".sock";
}

std::filesystem::path IpcSocketPath::pathForEndpoint(std::string_view endpointName) {
  return RootDirectory::run() / fileNameForEndpoint(endpointName);
}

hvx::UniqueFd IpcSocketPath::openRunDirectory(std::string* error) {
  const std::filesystem::path run = RootDirectory::run();
  hvx::UniqueFd fd(::open(run.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd && error) *error = "cannot open " + run.string() + ": " + std::strerror(errno);
  return fd;
}

std::optional<sockaddr_un> IpcSocketPath::addressThrough(int runDirectoryFd, std::string_view fileName,
                                                         socklen_t* length) {
  const std::string path = "/proc/self/fd/" + std::to_string(runDirectoryFd) + "/" + std::string(fileName);
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return std::nullopt;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  if (length) *length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return address;
}

}  // namespace platform
