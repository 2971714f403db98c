/*
 * Writes configuration files for tests, as an encoded property list or as raw text, creating the
 * parent directories first and returning false when the stream has failed.
 */
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/plist/XmlPlistWriter.h"
#include "platform/value/ValueDictionary.h"

namespace hvx::test {

// Writes `dictionary` as an XML property list at `path`, replacing what was there.
inline bool writeConfDictionary(const std::filesystem::path& path, const hvx::ValueDictionary& dictionary) {
  hvx::PlistEncodeResult encoded = hvx::XmlPlistWriter::encode(hvx::Value(dictionary));
  // Returns before the file is opened, so a failed encoding leaves the old contents in place.
  if (!encoded) return false;
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(encoded.bytes->data()), static_cast<std::streamsize>(encoded.bytes->size()));
  return static_cast<bool>(out);
}

// The text is written unchecked, which lets a test put a malformed property list in place.
inline bool writeConfText(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

}  // namespace hvx::test
