/*
 * Writes the mail that carries a vetting token as an .eml file into a directory, where it can be
 * picked up. The token travels in a header of its own, and profileLinkHandle later expects it
 * back. On failure the function returns false and fills in *error, which must not be null.
 */
#include "tools/hvx-directoryd/VettingMailDrop.h"

#include <fcntl.h>

#include <cstdint>
#include <span>

#include "platform/base/UniqueFd.h"
#include "platform/files/DurableFile.h"
#include "tools/hvx-directoryd/DirectoryValues.h"

namespace hvx::directoryd {

bool dropVettingMail(const std::filesystem::path& directory, const std::string& address, const std::string& token,
                     std::string* error) {
  // Addresses and tokens come from requests: a line break in either would forge headers.
  if (address.find_first_of("\r\n") != std::string::npos || token.find_first_of("\r\n") != std::string::npos) {
    *error = "a vetting address or token holds a line break";
    return false;
  }
  std::error_code ec;
  // The result in ec is not looked at, because the open below fails if the directory is not there.
  std::filesystem::create_directories(directory, ec);
  hvx::UniqueFd dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) {
    *error = "cannot open the mail drop " + directory.string();
    return false;
  }
  const std::string name = "vetting-" + randomHex(8) + ".eml";
  // Each header ends in CRLF, and the empty line before the text is what separates the headers
  // from the body.
  const std::string message = std::string("From: Vexlo <") + kVettingSender + ">\r\n" + "To: " + address + "\r\n" +
                              "Subject: Confirm your address\r\n" + "x-ks-vetting-token: " + token + "\r\n" +
                              "\r\nConfirm this address to use it with your account.\r\n";
  const auto* bytes = reinterpret_cast<const uint8_t*>(message.data());
  platform::DurableWriteResult written =
      platform::writeFileDurably(dir.get(), name, "." + name + ".tmp", std::span<const uint8_t>(bytes, message.size()));
  if (!written) {
    *error = written.error;
    return false;
  }
  return true;
}

}  // namespace hvx::directoryd
