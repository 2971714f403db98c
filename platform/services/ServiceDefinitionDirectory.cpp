#include "platform/services/ServiceDefinitionDirectory.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/log/QLLog.h"
#include "platform/plist/BinaryPlistReader.h"
#include "platform/plist/XmlPlistReader.h"
#include "platform/value/Data.h"

namespace hvx {
namespace {

constexpr std::string_view kBinaryMagic = "bplist00";

void skipFile(const std::filesystem::path& file, std::string_view reason) {
  QLWarn("Skipping service definition file %@: %@", file.string(), reason);
}

// The file's bytes; none (after a warning) when it cannot be read or is too large.
std::optional<Data> readFile(const std::filesystem::path& file) {
  std::error_code error;
  const uintmax_t size = std::filesystem::file_size(file, error);
  if (error) {
    skipFile(file, error.message());
    return std::nullopt;
  }
  if (size > ServiceDefinitionDirectory::kMaxFileBytes) {
    skipFile(file, "larger than " + std::to_string(ServiceDefinitionDirectory::kMaxFileBytes) + " bytes");
    return std::nullopt;
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    skipFile(file, "cannot be opened");
    return std::nullopt;
  }
  Data bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || bytes.size() > ServiceDefinitionDirectory::kMaxFileBytes) {
    skipFile(file, "cannot be read");
    return std::nullopt;
  }
  return bytes;
}

std::optional<ValueDictionary> parseDefinition(const std::filesystem::path& file, const Data& bytes) {
  const bool binary = bytes.size() >= kBinaryMagic.size() &&
                      std::equal(kBinaryMagic.begin(), kBinaryMagic.end(), bytes.begin());
  PlistDecodeResult decoded = binary ? BinaryPlistReader::decode(bytes) : XmlPlistReader::decode(bytes);
  if (!decoded) {
    skipFile(file, decoded.error);
    return std::nullopt;
  }
  const ValueDictionary* dictionary = decoded.value->dictionaryValue();
  if (!dictionary) {
    skipFile(file, std::string("its top value is ") + Value::kindName(decoded.value->kind()) + ", not a dictionary");
    return std::nullopt;
  }
  return *dictionary;
}

}  // namespace

std::optional<std::vector<ValueDictionary>> ServiceDefinitionDirectory::read(const std::filesystem::path& directory) {
  std::error_code error;
  const std::filesystem::file_status status = std::filesystem::status(directory, error);
  if (status.type() == std::filesystem::file_type::not_found) return std::nullopt;
  if (error || status.type() != std::filesystem::file_type::directory) {
    QLWarn("Service definitions at %@ are not a readable directory, using the built-in set", directory.string());
    return std::nullopt;
  }

  std::vector<std::filesystem::path> files;
  std::filesystem::directory_iterator it(directory, error);
  for (; !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    const std::filesystem::path& path = it->path();
    if (path.filename().string().starts_with(".")) continue;
    std::error_code typeError;
    if (!std::filesystem::is_regular_file(path, typeError)) continue;  // follows links
    files.push_back(path);
  }
  if (error) {
    QLWarn("Service definitions at %@ cannot be listed (%@), using the built-in set", directory.string(),
           error.message());
    return std::nullopt;
  }
  std::sort(files.begin(), files.end());

  std::vector<ValueDictionary> definitions;
  for (const std::filesystem::path& file : files) {
    std::optional<Data> bytes = readFile(file);
    if (!bytes) continue;
    std::optional<ValueDictionary> definition = parseDefinition(file, *bytes);
    if (definition) definitions.push_back(std::move(*definition));
  }
  return definitions;
}

}  // namespace hvx
