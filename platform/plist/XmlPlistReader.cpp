/*
 * Parses XML into a pugixml tree and walks it recursively to build a Value. Each decode call makes
 * its own XmlDecoder: parse fills the document, readRoot finds the single value under <plist>, and
 * readValue converts leaves itself and hands containers to readContainer, which calls readValue
 * for their children. The first failure stores its reason in error_ and returns false through all
 * callers, so run hands out either a complete value or an error.
 */
#include "platform/plist/XmlPlistReader.h"

#include <charconv>
#include <cstring>
#include <limits>
#include <pugixml.hpp>
#include <string>

#include "platform/plist/Base64.h"
#include "platform/value/DateText.h"

namespace hvx {
namespace {

bool isXmlSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Returns a view into the caller's text, which must outlive the result.
std::string_view trimmed(std::string_view text) {
  while (!text.empty() && isXmlSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isXmlSpace(text.back())) text.remove_suffix(1);
  return text;
}

// "<name>", for error texts.
std::string tag(std::string_view name) {
  std::string text;
  text.reserve(name.size() + 2);
  text += '<';
  text += name;
  text += '>';
  return text;
}

bool isBlank(const char* text) {
  for (; *text; ++text) {
    if (!isXmlSpace(*text)) return false;
  }
  return true;
}

// Reads sign, optional hexadecimal prefix and magnitude in that order, so "-0x10" becomes
// magnitude 16 and then -16. The magnitude is parsed unsigned to cover values up to 2^64-1.
std::optional<Value> parseInteger(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
  uint64_t magnitude = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude, base);
  // from_chars stops at the first character it cannot use, so comparing `end` refuses "12abc"
  // instead of reading it as 12. An overflow arrives here as an error.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (!negative) return Value(magnitude);
  constexpr uint64_t kMostNegative = uint64_t{1} << 63;
  if (magnitude > kMostNegative) return std::nullopt;
  // 2^63 does not fit int64_t as a positive number, so this one magnitude cannot go through the
  // cast and negation below.
  if (magnitude == kMostNegative) return Value(std::numeric_limits<int64_t>::min());
  return Value(-static_cast<int64_t>(magnitude));
}

// A leading plus is removed by hand because from_chars does not accept one. It does accept "nan",
// "inf" and "-inf", the spellings XmlPlistWriter uses, so those values can be read back.
std::optional<double> parseReal(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return std::nullopt;
  double real = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), real);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return real;
}

class XmlDecoder {
 public:
  PlistDecodeResult run(const void* bytes, size_t size) {
    PlistDecodeResult result;
    Value value;
    if (parse(bytes, size) && readRoot(value)) {
      result.value = std::move(value);
    } else {
      result.error = std::move(error_);
    }
    return result;
  }

 private:
  bool fail(std::string reason) {
    error_ = "XML property list: " + std::move(reason);
    return false;
  }

  // parse_ws_pcdata_single keeps whitespace that is the only content of an element, so a <string>
  // holding one space stays one space; whitespace between sibling elements is dropped.
  bool parse(const void* bytes, size_t size) {
    const pugi::xml_parse_result parsed =
        document_.load_buffer(bytes, size, pugi::parse_default | pugi::parse_ws_pcdata_single, pugi::encoding_auto);
    if (!parsed) {
      return fail(std::string(parsed.description()) + " at offset " + std::to_string(parsed.offset));
    }
    return true;
  }

  bool readRoot(Value& out) {
    const pugi::xml_node root = document_.document_element();
    if (!root || std::strcmp(root.name(), "plist") != 0) return fail("the root element is not <plist>");
    // A default-made node tests as false, which here means that no value element has been found
    // yet.
    pugi::xml_node only;
    for (pugi::xml_node child : root.children()) {
      if (child.type() == pugi::node_element) {
        if (only) return fail("<plist> holds more than one value");
        only = child;
      } else if (!isTextBlank(child)) {
        return fail("text directly inside <plist>");
      }
    }
    if (!only) return fail("<plist> holds no value");
    return readValue(only, 0, out);
  }

  // Nodes that are not text, such as comments, count as blank, so they may stand between elements.
  static bool isTextBlank(const pugi::xml_node& node) {
    return (node.type() != pugi::node_pcdata && node.type() != pugi::node_cdata) || isBlank(node.value());
  }

  // The text of a leaf element; false when it holds elements.
  bool textOf(const pugi::xml_node& element, std::string& out) {
    out.clear();
    for (pugi::xml_node child : element.children()) {
      if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) {
        // Text can come in several nodes: "a", a CDATA section "b" and a comment between them
        // still give "ab".
        out += child.value();
      } else if (child.type() == pugi::node_element) {
        return fail(tag(element.name()) + " holds an element");
      }
    }
    return true;
  }

  // Shared by <dict> and <array>. `depth` counts the containers above this one, so depth 31 is the
  // 32nd level and is accepted, while depth 32 is refused before any child is read.
  bool readContainer(const pugi::xml_node& element, size_t depth, bool isDictionary, Value& out) {
    if (depth + 1 > PlistLimits::kMaxDepth) {
      return fail("containers nested deeper than " + std::to_string(PlistLimits::kMaxDepth));
    }
    Value::Array items;
    ValueDictionary entries;
    // Tells which half of a pair comes next: empty means that a <key> is due, set means that its
    // value is due. It stays empty for arrays.
    std::optional<std::string> pendingKey;
    for (pugi::xml_node child : element.children()) {
      if (child.type() != pugi::node_element) {
        if (!isTextBlank(child)) return fail("text between the elements of " + tag(element.name()));
        continue;
      }
      const bool isKey = std::strcmp(child.name(), "key") == 0;
      if (isDictionary && !pendingKey) {
        if (!isKey) return fail(tag(child.name()) + " in a <dict> where a <key> belongs");
        std::string key;
        if (!textOf(child, key)) return false;
        // Tested before the value is read; earlier pairs are already in `entries` at this point.
        if (entries.contains(key)) return fail("<dict> has the key \"" + key.substr(0, 64) + "\" twice");
        pendingKey = std::move(key);
        continue;
      }
      Value item;
      // A second <key> in place of a value, or a <key> inside an <array>, ends up here and fails
      // in readValue as an unknown element.
      if (!readValue(child, depth + 1, item)) return false;
      if (isDictionary) {
        entries.insert(std::move(*pendingKey), std::move(item));
        pendingKey.reset();
      } else {
        items.push_back(std::move(item));
      }
    }
    // The children ran out between a key and its value.
    if (pendingKey) return fail("<key>" + pendingKey->substr(0, 64) + "</key> has no value");
    out = isDictionary ? Value(std::move(entries)) : Value(std::move(items));
    return true;
  }

  // Reads one value element; `depth` containers lie above it. Recursion is bounded by the
  // depth check of readContainer.
  bool readValue(const pugi::xml_node& element, size_t depth, Value& out) {
    const std::string_view name = element.name();
    if (name == "dict") return readContainer(element, depth, true, out);
    if (name == "array") return readContainer(element, depth, false, out);
    std::string text;
    // Beyond this point the element is a leaf, and one that holds child elements has been refused,
    // whatever its name.
    if (!textOf(element, text)) return false;
    if (name == "string") {
      // Strings keep their surrounding whitespace, unlike the numbers, dates and booleans below,
      // which are trimmed first.
      out = Value(std::move(text));
    } else if (name == "true" || name == "false") {
      if (!trimmed(text).empty()) return fail(tag(name) + " holds text");
      out = Value(name == "true");
    } else if (name == "integer") {
      std::optional<Value> number = parseInteger(trimmed(text));
      // Only the first 64 bytes are quoted, which keeps the message short however long the element
      // is.
      if (!number) return fail("<integer> \"" + text.substr(0, 64) + "\" is not an integer in -2^63..2^64-1");
      out = std::move(*number);
    } else if (name == "real") {
      std::optional<double> real = parseReal(trimmed(text));
      if (!real) return fail("<real> \"" + text.substr(0, 64) + "\" is not a number");
      out = Value(*real);
    } else if (name == "date") {
      std::optional<Date> date = DateText::parse(trimmed(text));
      if (!date) return fail("<date> \"" + text.substr(0, 64) + "\" is not an ISO-8601 UTC date");
      out = Value(*date);
    } else if (name == "data") {
      std::optional<Data> bytes = Base64::decode(text);
      if (!bytes) return fail("<data> is not base64");
      out = Value(std::move(*bytes));
    } else {
      return fail("unknown element " + tag(name.substr(0, 64)));
    }
    return true;
  }

  // Owns the tree; the xml_node handles and names used above point into it, so it has to live
  // through the whole walk.
  pugi::xml_document document_;
  std::string error_;
};

}  // namespace

PlistDecodeResult XmlPlistReader::decode(std::span<const uint8_t> bytes) {
  return XmlDecoder().run(bytes.data(), bytes.size());
}

PlistDecodeResult XmlPlistReader::decode(std::string_view text) { return XmlDecoder().run(text.data(), text.size()); }

}  // namespace hvx
