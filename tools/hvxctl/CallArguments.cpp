/*
 * Converts command-line text into values, either directly or from a property-list file. The parse
 * functions cannot report failure: text that fits no other form becomes a string. The read
 * functions add the "@" forms on top of them and can fail, with a reason. Lists and dictionaries
 * are split at their outer commas, and their items then go through the scalar parser.
 */
#include "tools/hvxctl/CallArguments.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/plist/XmlPlistReader.h"

namespace hvxctl {

namespace {

hvx::Value parseScalar(const std::string& text) {
  if (text == "null") return hvx::Value();
  if (text == "true") return hvx::Value(true);
  if (text == "false") return hvx::Value(false);
  // The filter keeps out the leading spaces and plus sign that strtoll would accept. Texts such as
  // "-" or "1-2" pass it, but strtoll stops early on them and they stay strings.
  if (!text.empty() && text.find_first_not_of("-0123456789") == std::string::npos) {
    // strtoll sets errno on overflow but does not clear it on success. A number too large for long
    // long therefore stays text.
    errno = 0;
    char* end = nullptr;
    const long long number = std::strtoll(text.c_str(), &end, 10);
    if (errno == 0 && end && *end == '\0') return hvx::Value(static_cast<int64_t>(number));
  }
  return hvx::Value(text);
}

// Splits at the commas outside brackets; an empty text has no parts.
std::vector<std::string> splitTopLevel(const std::string& text) {
  std::vector<std::string> parts;
  if (text.empty()) return parts;
  int depth = 0;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // Brackets shield their commas: "a=[1,2],b=3" splits into "a=[1,2]" and "b=3".
    if (text[i] == '[') ++depth;
    // A stray closing bracket is ignored, so the commas after it still split.
    if (text[i] == ']' && depth > 0) --depth;
    if (text[i] == ',' && depth == 0) {
      parts.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  // The rest is added even when empty: "a," has the parts "a" and "".
  parts.push_back(text.substr(start));
  return parts;
}

bool enclosedIn(const std::string& text, char open, char close) {
  // The length test also keeps the callers' size() - 2 from wrapping below zero.
  return text.size() >= 2 && text.front() == open && text.back() == close;
}

hvx::Value parseList(const std::string& text) {
  hvx::Value::Array list;
  // Items are read as scalars, so in "[[1,2],3]" the first item is the text "[1,2]".
  for (const std::string& item : splitTopLevel(text.substr(1, text.size() - 2))) list.push_back(parseScalar(item));
  return hvx::Value(std::move(list));
}

// A scalar or a list.
hvx::Value parseEntryValue(const std::string& text) {
  return enclosedIn(text, '[', ']') ? parseList(text) : parseScalar(text);
}

}  // namespace

hvx::Value parseCallArgument(const std::string& text) {
  if (enclosedIn(text, '[', ']')) return parseList(text);
  if (!enclosedIn(text, '{', '}')) return parseScalar(text);
  hvx::ValueDictionary dictionary;
  for (const std::string& entry : splitTopLevel(text.substr(1, text.size() - 2))) {
    const size_t equals = entry.find('=');
    // One entry without a key and equals sign turns the whole argument into text, so "{a=1,b}"
    // stays that string.
    if (equals == std::string::npos || equals == 0) return hvx::Value(text);
    dictionary.set(entry.substr(0, equals), parseEntryValue(entry.substr(equals + 1)));
  }
  return hvx::Value(std::move(dictionary));
}

hvx::Value::Array parseCallArguments(const std::vector<std::string>& texts) {
  hvx::Value::Array values;
  for (const std::string& text : texts) values.push_back(parseCallArgument(text));
  return values;
}

std::optional<hvx::Value> readCallArgument(const std::string& text, std::string* error) {
  // Must come before the single "@" test, which would take the rest for a file name.
  if (text.rfind("@@", 0) == 0) return hvx::Value(text.substr(1));
  if (text.empty() || text.front() != '@') return parseCallArgument(text);
  const std::string path = text.substr(1);
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    if (error) *error = path + ": " + std::strerror(errno);
    return std::nullopt;
  }
  std::string contents;
  char buffer[8192];
  // The last, short read fails but still delivers bytes; without the gcount test the file's tail
  // would be lost.
  while (file.read(buffer, sizeof buffer) || file.gcount() > 0) {
    contents.append(buffer, static_cast<size_t>(file.gcount()));
    // Checked after each block, so an oversized or endless file is given up at most one buffer
    // past the limit.
    if (contents.size() > kCallArgumentFileLimit) {
      if (error) *error = path + ": larger than " + std::to_string(kCallArgumentFileLimit) + " bytes";
      return std::nullopt;
    }
  }
  hvx::PlistDecodeResult decoded = hvx::XmlPlistReader::decode(std::string_view(contents));
  if (!decoded) {
    if (error) *error = path + ": not an XML property list (" + decoded.error + ")";
    return std::nullopt;
  }
  return std::move(*decoded.value);
}

std::optional<hvx::Value::Array> readCallArguments(const std::vector<std::string>& texts, std::string* error) {
  hvx::Value::Array values;
  for (const std::string& text : texts) {
    std::optional<hvx::Value> value = readCallArgument(text, error);
    // One bad argument discards those already read.
    if (!value) return std::nullopt;
    values.push_back(std::move(*value));
  }
  return values;
}

}  // namespace hvxctl
