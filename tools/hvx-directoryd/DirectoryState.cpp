#include "tools/hvx-directoryd/DirectoryState.h"

#include "platform/files/DurableFile.h"
#include "platform/files/PropertyListFile.h"
#include "platform/plist/BinaryPlistWriter.h"

namespace hvx::directoryd {

std::unique_ptr<DirectoryState> DirectoryState::open(const std::filesystem::path& directory, std::string* error) {
  std::optional<hvx::tools::ToolStateDirectory> opened =
      hvx::tools::ToolStateDirectory::open(directory, kProgram, error);
  if (!opened) return nullptr;
  std::unique_ptr<DirectoryState> state(new DirectoryState(std::move(*opened)));
  platform::PropertyListFile::Options options;
  options.maxBytes = kMaxStateBytes;
  options.followSymlinks = false;
  platform::PropertyListFile::Result read = platform::PropertyListFile::read(directory / kStateFile, options);
  if (read.status == platform::PropertyListFile::Status::refused) {
    *error = (directory / kStateFile).string() + ": " + read.reason;
    return nullptr;
  }
  if (read.status == platform::PropertyListFile::Status::loaded) state->root_ = std::move(read.dictionary);
  return state;
}

hvx::ValueDictionary& DirectoryState::section(const std::string& name) {
  hvx::Value* found = root_.find(name);
  // A value of another kind under this name is replaced by an empty dictionary, so the dereference
  // at the end never meets null.
  if (!found || !found->dictionaryValue()) {
    root_.set(name, hvx::Value(hvx::ValueDictionary()));
    found = root_.find(name);
  }
  return *found->mutableDictionary();
}

bool DirectoryState::save(std::string* error) {
  hvx::PlistEncodeResult encoded = hvx::BinaryPlistWriter::encode(hvx::Value(root_));
  if (!encoded) {
    *error = "the state does not encode: " + encoded.error;
    return false;
  }
  platform::DurableWriteResult written = platform::writeFileDurably(path() / kStateFile, *encoded.bytes);
  if (!written) {
    *error = (path() / kStateFile).string() + ": " + written.error;
    return false;
  }
  return true;
}

std::optional<uint16_t> DirectoryState::readPort(const std::filesystem::path& directory) {
  std::optional<std::string> text = hvx::tools::ToolStateDirectory::readSmallFile(directory / kPorts);
  const std::string prefix = "port=";
  if (!text || text->rfind(prefix, 0) != 0) return std::nullopt;
  const std::string digits = text->substr(prefix.size());
  if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  const unsigned long port = std::stoul(digits);
  if (port == 0 || port > 65535) return std::nullopt;
  return static_cast<uint16_t>(port);
}

}  // namespace hvx::directoryd
