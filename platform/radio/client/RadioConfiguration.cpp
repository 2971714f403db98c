/*
 * Reads the radio's property list into a configuration, or gives none. A missing file ends the
 * read silently and a refused one passes on the reader's reason. Otherwise both keys are checked
 * before the result is decided, so one call can report two problems.
 */
#include "platform/radio/client/RadioConfiguration.h"

#include "platform/files/PropertyListFile.h"
#include "platform/paths/RootDirectory.h"
#include "platform/radio/services/RadioUUID.h"

namespace platform {

std::optional<RadioConfiguration> RadioConfiguration::read(const std::filesystem::path& file,
                                                           std::vector<std::string>* problems) {
  // `problems` may be null: the reasons are then dropped and the result is the same.
  const auto note = [problems](std::string problem) {
    if (problems) problems->push_back(std::move(problem));
  };
  PropertyListFile::Result read = PropertyListFile::read(file);
  if (read.status == PropertyListFile::Status::missing) return std::nullopt;
  if (read.status == PropertyListFile::Status::refused) {
    note(read.reason);
    return std::nullopt;
  }
  RadioConfiguration configuration;
  bool usable = true;
  const std::string* path = read.dictionary.find("SocketPath") ? read.dictionary.find("SocketPath")->stringValue() : nullptr;
  if (!path || path->empty()) {
    note("SocketPath: a non-empty string is required");
    usable = false;
  } else {
    configuration.socketPath = *path;
    if (configuration.socketPath.is_relative()) {
      // Two parent steps lead from the file to the directory above its own: with
      // /r/conf/radio.plist, "run/s" becomes /r/run/s.
      configuration.socketPath = file.parent_path().parent_path() / configuration.socketPath;
    }
  }
  const hvx::Value* identifierValue = read.dictionary.find("Identifier");
  const std::string* identifier = identifierValue ? identifierValue->stringValue() : nullptr;
  const std::optional<RadioUUID> uuid = identifier ? RadioUUID::fromString(*identifier) : std::nullopt;
  if (!uuid) {
    note("Identifier: a UUID string is required");
    usable = false;
  } else {
    // Keeps RadioUUID's rendering of the parsed value, not the text as the file spells it.
    configuration.identifier = uuid->string();
  }
  if (!usable) return std::nullopt;
  return configuration;
}

std::filesystem::path RadioConfiguration::defaultPath() { return RootDirectory::conf() / "radio.plist"; }

}  // namespace platform
