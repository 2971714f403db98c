/*
 * Builds a pugixml tree from a Value, saves it to a string and copies that into the result bytes.
 * writeValue recurses through arrays and dictionaries, adding elements under the parent it is
 * given, and checks for what XML cannot hold as it goes. A failure stores its reason in error_ and
 * unwinds to run, which returns before saving, so no partial output gets out.
 */
#include "platform/plist/XmlPlistWriter.h"

#include <charconv>
#include <cmath>
#include <pugixml.hpp>
#include <string>

#include "platform/plist/Base64.h"
#include "platform/plist/Utf16.h"
#include "platform/value/DateText.h"

namespace hvx {
namespace {

constexpr size_t kBase64LineLength = 76;

// Collects pugixml's output.
class StringSink : public pugi::xml_writer {
 public:
  // Appends, since pugixml hands over its output in chunks during one save.
  void write(const void* data, size_t size) override { text.append(static_cast<const char*>(data), size); }
  std::string text;
};

// XML 1.0 holds no control characters but tab, line feed and carriage return, and no U+FFFE
// or U+FFFF (in UTF-8: EF BF BE, EF BF BF).
bool holdsOnlyXmlCharacters(std::string_view text) {
  // The scan covers only characters that are valid UTF-8 yet not allowed in XML; the call after
  // the loop refuses malformed bytes.
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') return false;
    // The mask drops the lowest bit, so BE and BF in the third byte both match.
    if (c == 0xef && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0xbf &&
        (static_cast<unsigned char>(text[i + 2]) & 0xfe) == 0xbe) {
      return false;
    }
  }
  // Only the validity answer matters here; the count is not used.
  uint64_t units = 0;
  return Utf16::unitsForUtf8(text, units);
}

// The special values get fixed spellings that XmlPlistReader's parseReal takes back. For the rest,
// to_chars without a precision gives the shortest text that reads back as the same double, such as
// "0.1"; that is at most 24 characters, so the buffer suffices and the result code is not looked
// at.
std::string realText(double real) {
  if (std::isnan(real)) return "nan";
  if (std::isinf(real)) return real > 0 ? "inf" : "-inf";
  char text[32];
  const auto result = std::to_chars(text, text + sizeof text, real);
  return std::string(text, result.ptr);
}

class XmlEncoder {
 public:
  PlistEncodeResult run(const Value& value) {
    PlistEncodeResult result;
    pugi::xml_document document;
    pugi::xml_node declaration = document.append_child(pugi::node_declaration);
    declaration.append_attribute("version") = "1.0";
    declaration.append_attribute("encoding") = "UTF-8";
    pugi::xml_node plist = document.append_child("plist");
    plist.append_attribute("version") = "1.0";
    // The <plist> element is not a Value container, so its child starts at depth 0.
    if (!writeValue(plist, value, 0)) {
      result.error = std::move(error_);
      return result;
    }
    StringSink sink;
    document.save(sink, "\t", pugi::format_indent, pugi::encoding_utf8);
    // pugixml leaves a carriage return in text as it is, and every reader turns it into a line
    // feed; a character reference keeps it. Our markup itself holds none.
    Data bytes;
    bytes.reserve(sink.text.size());
    for (char c : sink.text) {
      if (c == '\r') {
        static constexpr char kReference[] = "&#13;";
        // Copies five characters, leaving out the terminating null of the array. Each carriage
        // return thus grows the output by four bytes over the reserved size.
        bytes.insert(bytes.end(), kReference, kReference + 5);
      } else {
        bytes.push_back(static_cast<uint8_t>(c));
      }
    }
    result.bytes = std::move(bytes);
    return result;
  }

 private:
  bool fail(std::string reason) {
    error_ = "XML property list: " + std::move(reason);
    return false;
  }

  // Every string and key passes here, because these are the texts a caller controls. The check
  // comes before the element is added.
  bool appendText(pugi::xml_node parent, const char* name, const std::string& text) {
    if (!holdsOnlyXmlCharacters(text)) {
      return fail(std::string("a ") + (std::string_view(name) == "key" ? "key" : "string") +
                  " holds a character XML cannot hold (a control character or bytes that are not UTF-8)");
    }
    pugi::xml_node element = parent.append_child(name);
    // An empty text gets an element with no text node, which textOf in the reader turns back into
    // an empty string.
    if (!text.empty()) element.append_child(pugi::node_pcdata).set_value(text.c_str());
    return true;
  }

  // Skips the character check, so it must only get text that is plain by construction: here
  // formatted numbers and dates.
  void appendLeaf(pugi::xml_node parent, const char* name, const std::string& text) {
    parent.append_child(name).append_child(pugi::node_pcdata).set_value(text.c_str());
  }

  // Writes one value under `parent`; `depth` containers lie above it. Recursion is bounded by
  // the depth check.
  bool writeValue(pugi::xml_node parent, const Value& value, size_t depth) {
    switch (value.kind()) {
      case Value::Kind::Null: return fail("null has no XML form");
      case Value::Kind::Uid: return fail("uid has no XML form");
      case Value::Kind::Bool: parent.append_child(*value.boolValue() ? "true" : "false"); return true;
      case Value::Kind::Integer:
        // The signed form is tried first and covers negative numbers; a value above 2^63-1, such
        // as 2^64-1, takes the unsigned branch.
        if (std::optional<int64_t> signedNumber = value.int64Value()) {
          appendLeaf(parent, "integer", std::to_string(*signedNumber));
        } else {
          appendLeaf(parent, "integer", std::to_string(*value.uint64Value()));
        }
        return true;
      case Value::Kind::Double: appendLeaf(parent, "real", realText(*value.doubleValue())); return true;
      case Value::Kind::String: return appendText(parent, "string", *value.stringValue());
      case Value::Kind::Data: {
        pugi::xml_node element = parent.append_child("data");
        if (!value.dataValue()->empty()) {
          element.append_child(pugi::node_pcdata).set_value(Base64::encode(*value.dataValue(), kBase64LineLength).c_str());
        }
        return true;
      }
      case Value::Kind::Date: {
        std::optional<std::string> text = DateText::format(*value.dateValue(), false);
        if (!text) return fail("a date outside the years 0000 to 9999 has no XML form");
        appendLeaf(parent, "date", *text);
        return true;
      }
      // Containers leave the switch for the depth check below. Leaves have returned by then, so a
      // leaf inside the 32nd container is still written.
      case Value::Kind::Array:
      case Value::Kind::Dictionary: break;
    }
    // The same test as in XmlPlistReader's readContainer; the two must change together, or files
    // could be written that cannot be read back.
    if (depth + 1 > PlistLimits::kMaxDepth) {
      return fail("containers nested deeper than " + std::to_string(PlistLimits::kMaxDepth));
    }
    if (const Value::Array* items = value.arrayValue()) {
      pugi::xml_node element = parent.append_child("array");
      for (const Value& item : *items) {
        if (!writeValue(element, item, depth + 1)) return false;
      }
      return true;
    }
    pugi::xml_node element = parent.append_child("dict");
    for (const ValueDictionary::Entry& entry : *value.dictionaryValue()) {
      // The key must be appended before its value, since the reader pairs them by their order in
      // <dict>.
      if (!appendText(element, "key", entry.first) || !writeValue(element, entry.second, depth + 1)) return false;
    }
    return true;
  }

  std::string error_;
};

}  // namespace

PlistEncodeResult XmlPlistWriter::encode(const Value& value) { return XmlEncoder().run(value); }

}  // namespace hvx
