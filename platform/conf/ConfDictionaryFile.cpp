/*
 * Reads one file into a property-list dictionary: the path is checked, the bytes are taken in up
 * to a limit, and the file's first bytes choose the decoder. Each failure returns at once with its
 * reason, and only an absent file gives the missing status.
 */
#include "platform/conf/ConfDictionaryFile.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string_view>
#include <system_error>

#include "platform/plist/BinaryPlistReader.h"
#include "platform/plist/XmlPlistReader.h"
#include "platform/value/Data.h"

namespace platform {
namespace {

constexpr std::string_view kBinaryMagic = "bplist00";

ConfDictionaryFile::Result refused(std::string reason) {
  ConfDictionaryFile::Result result;
  result.status = ConfDictionaryFile::Status::refused;
  result.reason = std::move(reason);
  return result;
}

}  // namespace

ConfDictionaryFile::Result ConfDictionaryFile::read(const std::filesystem::path& path) {
  std::error_code error;
  const std::filesystem::file_status status = std::filesystem::status(path, error);
  // Tested before error, because status() can set error for an absent file too. It follows links,
  // so a link that leads to nothing also counts as missing.
  if (status.type() == std::filesystem::file_type::not_found) return {};
  if (error) return refused(error.message());
  if (status.type() != std::filesystem::file_type::regular) return refused("not a regular file");

  std::ifstream in(path, std::ios::binary);
  if (!in) return refused("cannot be opened");
  // Read at most one byte past the limit, so a file that grows while we read is still bounded.
  hvx::Data bytes;
  std::istreambuf_iterator<char> it(in), end;
  for (; it != end && bytes.size() <= kMaxFileBytes; ++it) bytes.push_back(static_cast<uint8_t>(*it));
  if (in.bad()) return refused("cannot be read");
  if (bytes.size() > kMaxFileBytes) return refused("larger than " + std::to_string(kMaxFileBytes) + " bytes");

  // All eight bytes must match for the binary reader. Anything else goes to the XML reader, a file
  // shorter than eight bytes included, and is refused if that cannot decode it.
  const bool binary =
      bytes.size() >= kBinaryMagic.size() && std::equal(kBinaryMagic.begin(), kBinaryMagic.end(), bytes.begin());
  hvx::PlistDecodeResult decoded =
      binary ? hvx::BinaryPlistReader::decode(bytes) : hvx::XmlPlistReader::decode(bytes);
  if (!decoded) return refused(decoded.error);
  const hvx::ValueDictionary* dictionary = decoded.value->dictionaryValue();
  if (!dictionary) {
    return refused(std::string("its top value is ") + hvx::Value::kindName(decoded.value->kind()) +
                   ", not a dictionary");
  }
  Result result;
  result.status = Status::loaded;
  result.dictionary = *dictionary;
  return result;
}

}  // namespace platform
