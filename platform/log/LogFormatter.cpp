#include "platform/log/LogFormatter.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdio>
#include <optional>

#include "platform/log/TruncatedLoggingString.h"

namespace hvx {
namespace {

constexpr int kMaxField = 4096;

using Kind = LogArgument::Kind;

// One parsed conversion such as "%-08.3llx".
struct Conversion {
  std::string_view text;  // as written, for markers and verbatim copies
  std::string flags;      // in the order written
  // leftAlign and zeroPad repeat what flags holds: pad() reads these two, snprintfSpec reads the
  // characters, so a change to one must be made to the other.
  bool leftAlign = false;
  bool zeroPad = false;
  std::optional<int> width;
  // Unset differs from 0: "%s" prints the whole text, "%.0s" prints none of it.
  std::optional<int> precision;
  bool widthFromArgument = false;
  bool precisionFromArgument = false;
  char conversion = 0;
};

bool isKnownConversion(char c) {
  // A letter added here also needs a case in formatOne, whose default treats it as floating point.
  return std::string_view("@diuoxXcspeEfFgGaA").find(c) != std::string_view::npos;
}

bool isIntegerKind(Kind k) { return k == Kind::Signed || k == Kind::Unsigned || k == Kind::Bool || k == Kind::Character; }

int clampField(long long v) { return static_cast<int>(std::min<long long>(v, kMaxField)); }

// Reads digits at format[at...]; returns the value clamped to kMaxField.
int readNumber(std::string_view format, size_t& at) {
  long long value = 0;
  while (at < format.size() && format[at] >= '0' && format[at] <= '9') {
    // Growth stops once the value passes the cap, so a long run of digits cannot overflow, yet the
    // loop still consumes them all. "99999" goes 9, 99, 999, 9999, skips the last digit and is
    // clamped to 4096.
    if (value <= kMaxField) value = value * 10 + (format[at] - '0');
    ++at;
  }
  return clampField(value);
}

// Parses the conversion that starts at format[at] == '%'. Returns false when the text ends
// before a conversion character; `at` is left after what was read.
bool parseConversion(std::string_view format, size_t& at, Conversion& c) {
  const size_t start = at++;
  // A privacy annotation ("%{public}@", "%{private}s") names no argument of its own: the
  // conversion after it takes the argument, and what is secret is truncated by its type anyway.
  if (at < format.size() && format[at] == '{') {
    const size_t close = format.find('}', at);
    // Without a closing brace `at` stays on '{', which then reads as an unknown conversion and is
    // copied out. With one, the annotation stays part of c.text and so shows up in markers.
    if (close != std::string_view::npos) at = close + 1;
  }
  // A space counts as a flag, as in C, so "5% done" holds the conversion "% d"; with no arguments
  // it prints "5<missing % d>one".
  while (at < format.size() && std::string_view("-+ #0'").find(format[at]) != std::string_view::npos) {
    c.flags += format[at];
    if (format[at] == '-') c.leftAlign = true;
    if (format[at] == '0') c.zeroPad = true;
    ++at;
  }
  if (at < format.size() && format[at] == '*') {
    c.widthFromArgument = true;
    ++at;
  } else if (at < format.size() && format[at] >= '0' && format[at] <= '9') {
    c.width = readNumber(format, at);
  }
  if (at < format.size() && format[at] == '.') {
    ++at;
    if (at < format.size() && format[at] == '*') {
      c.precisionFromArgument = true;
      ++at;
    } else {
      // A '.' with no digits after it gives precision 0, as in C.
      c.precision = readNumber(format, at);
    }
  }
  while (at < format.size() && std::string_view("hlqLjzt").find(format[at]) != std::string_view::npos) ++at;
  if (at >= format.size()) {
    c.text = format.substr(start);
    return false;
  }
  c.conversion = format[at++];
  c.text = format.substr(start, at - start);
  return true;
}

// Widths count bytes, not visible characters. Left alignment wins over zero padding, and zeros are
// used only where the caller allows them, so "%05s" still pads with spaces.
void pad(std::string& out, std::string_view text, const Conversion& c, bool zeroAllowed = false) {
  const size_t width = c.width ? static_cast<size_t>(*c.width) : 0;
  if (text.size() >= width) {
    out.append(text);
    return;
  }
  const size_t fill = width - text.size();
  if (c.leftAlign) {
    out.append(text);
    out.append(fill, ' ');
  } else if (zeroAllowed && c.zeroPad) {
    // Zeros go between the sign and the digits: "-1.5" at width 8 becomes "-00001.5".
    size_t sign = (!text.empty() && (text[0] == '-' || text[0] == '+')) ? 1 : 0;
    out.append(text.substr(0, sign));
    out.append(fill, '0');
    out.append(text.substr(sign));
  } else {
    out.append(fill, ' ');
    out.append(text);
  }
}

// Cuts text to at most `limit` bytes without splitting a UTF-8 character.
std::string_view cutAtCharacter(std::string_view text, size_t limit) {
  if (text.size() <= limit) return text;
  size_t at = 0;
  while (at < text.size()) {
    size_t next = at + utf8CharacterLength(text.substr(at));
    // A character that would cross the limit is dropped whole: with limit 4, a 2-byte character
    // followed by a 3-byte one leaves 2 bytes.
    if (next > limit) break;
    at = next;
  }
  return text.substr(0, at);
}

// Builds the snprintf conversion, keeping only the flags C defines for that conversion.
std::string snprintfSpec(const Conversion& c, std::string_view lengthModifier, char conversion) {
  std::string_view allowed = "-+ #0'";
  if (conversion == 'd' || conversion == 'i') allowed = "-+ 0'";
  if (conversion == 'u') allowed = "-0'";
  if (conversion == 'o' || conversion == 'x' || conversion == 'X') allowed = "-#0";
  std::string conversionText = "%";
  for (char f : c.flags) {
    if (allowed.find(f) != std::string_view::npos) conversionText += f;
  }
  if (c.width) conversionText += std::to_string(*c.width);
  if (c.precision) {
    conversionText += '.';
    conversionText += std::to_string(*c.precision);
  }
  conversionText.append(lengthModifier);
  conversionText += conversion;
  return conversionText;
}

template <typename T>
void appendSnprintf(std::string& out, const std::string& conversionText, T value) {
  char small[128];
  int n = std::snprintf(small, sizeof small, conversionText.c_str(), value);
  if (n < 0) return;
  // n leaves out the terminating zero, so 127 characters still fit in the buffer and 128 do not.
  if (static_cast<size_t>(n) < sizeof small) {
    out.append(small, static_cast<size_t>(n));
    return;
  }
  // One byte more than n gives snprintf room for its terminator; the resize below removes it
  // again.
  std::string big(static_cast<size_t>(n) + 1, '\0');
  std::snprintf(big.data(), big.size(), conversionText.c_str(), value);
  big.resize(static_cast<size_t>(n));
  out += big;
}

// A conversion with no flag, width or precision, of the decimal, octal or lower-case hex kind:
// the digits are written directly, as snprintf would write them, without building a format.
bool isPlain(const Conversion& c) {
  return c.flags.empty() && !c.width && !c.precision &&
         (c.conversion == 'd' || c.conversion == 'i' || c.conversion == 'u' || c.conversion == 'o' ||
          c.conversion == 'x');
}

template <typename T>
void appendDigits(std::string& out, T value, int base) {
  char buffer[24];
  const auto r = std::to_chars(buffer, buffer + sizeof buffer, value, base);
  out.append(buffer, static_cast<size_t>(r.ptr - buffer));
}

int baseOf(char conversion) { return conversion == 'o' ? 8 : conversion == 'x' ? 16 : 10; }

void appendWrongType(std::string& out, const Conversion& c, const LogArgument& a) {
  out += "<wrong type for ";
  out.append(c.text);
  out += ": ";
  a.appendDescription(out);
  out += ">";
}

void appendMissing(std::string& out, const Conversion& c) {
  out += "<missing ";
  out.append(c.text);
  out += ">";
}

// The caller must have ruled out surrogates and values above 0x10FFFF. For example, 0x20AC takes
// the three-byte branch and gives E2 82 AC.
void appendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

void formatText(std::string& out, const Conversion& c, const LogArgument& a) {
  std::string description = a.description();
  std::string_view text = description;
  // Precision cuts before padding, so the width applies to the shortened text.
  if (c.precision) text = cutAtCharacter(text, static_cast<size_t>(*c.precision));
  pad(out, text, c);
}

void formatInteger(std::string& out, const Conversion& c, const LogArgument& a) {
  const char conv = c.conversion;
  const bool signedConversion = conv == 'd' || conv == 'i';
  switch (a.kind()) {
    case Kind::Null:
      pad(out, "(null)", c);
      return;
    case Kind::Double: {
      if (conv == 'o' || conv == 'x' || conv == 'X') break;
      char buffer[64];
      auto r = std::to_chars(buffer, buffer + sizeof buffer, a.doubleValue());
      pad(out, std::string_view(buffer, static_cast<size_t>(r.ptr - buffer)), c, true);
      return;
    }
    case Kind::Pointer:
    case Kind::Unsigned: {
      const uint64_t v = a.kind() == Kind::Pointer ? reinterpret_cast<uintptr_t>(a.address()) : a.unsignedValue();
      if (isPlain(c)) {
        appendDigits(out, v, baseOf(conv));
        return;
      }
      appendSnprintf(out, snprintfSpec(c, "ll", signedConversion ? 'u' : conv), static_cast<unsigned long long>(v));
      return;
    }
    case Kind::Signed:
    case Kind::Bool:
    case Kind::Character: {
      const int64_t v = a.signedValue();
      if (signedConversion || (conv == 'u' && v < 0)) {
        if (isPlain(c)) {
          appendDigits(out, v, 10);
          return;
        }
        appendSnprintf(out, snprintfSpec(c, "ll", 'd'), static_cast<long long>(v));
        return;
      }
      uint64_t bits = static_cast<uint64_t>(v);
      if (a.bits() < 64) bits &= (uint64_t{1} << a.bits()) - 1;
      if (isPlain(c)) {
        appendDigits(out, bits, baseOf(conv));
        return;
      }
      appendSnprintf(out, snprintfSpec(c, "ll", conv), static_cast<unsigned long long>(bits));
      return;
    }
    case Kind::Text:
    case Kind::Object:
      break;
  }
  appendWrongType(out, c, a);
}

void formatFloating(std::string& out, const Conversion& c, const LogArgument& a) {
  double v = 0;
  switch (a.kind()) {
    case Kind::Null:
      pad(out, "(null)", c);
      return;
    case Kind::Double: v = a.doubleValue(); break;
    // Integers beyond 2^53 may be rounded here: 9007199254740993 under %f prints
    // 9007199254740992.000000.
    case Kind::Unsigned: v = static_cast<double>(a.unsignedValue()); break;
    case Kind::Signed:
    case Kind::Bool:
    case Kind::Character: v = static_cast<double>(a.signedValue()); break;
    default:
      appendWrongType(out, c, a);
      return;
  }
  // The empty length modifier fits a plain double; a written 'L' was dropped in parsing, as it
  // would make snprintf expect a long double.
  appendSnprintf(out, snprintfSpec(c, "", c.conversion), v);
}

void formatCharacter(std::string& out, const Conversion& c, const LogArgument& a) {
  std::string glyph;
  if (a.kind() == Kind::Null) {
    glyph = "(null)";
  } else if (a.kind() == Kind::Character) {
    // A char is copied as its single byte, whatever its value, while an integer is encoded as a
    // code point: 233 becomes the two bytes C3 A9.
    glyph = static_cast<char>(a.signedValue());
  } else if (a.kind() == Kind::Signed || a.kind() == Kind::Unsigned) {
    const bool negative = a.kind() == Kind::Signed && a.signedValue() < 0;
    const uint64_t cp = a.unsignedValue();
    // Surrogates and values above 0x10FFFF have no UTF-8 form, so they get the marker instead of
    // invalid bytes.
    if (negative || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      appendWrongType(out, c, a);
      return;
    }
    appendUtf8(glyph, static_cast<uint32_t>(cp));
  } else {
    appendWrongType(out, c, a);
    return;
  }
  pad(out, glyph, c);
}

void formatPointer(std::string& out, const Conversion& c, const LogArgument& a) {
  uint64_t v = 0;
  switch (a.kind()) {
    case Kind::Null: v = 0; break;
    case Kind::Pointer:
    case Kind::Object: v = reinterpret_cast<uintptr_t>(a.address()); break;
    case Kind::Signed:
    case Kind::Unsigned: v = a.unsignedValue(); break;
    default:
      appendWrongType(out, c, a);
      return;
  }
  char buffer[32] = {'0', 'x'};
  const auto r = std::to_chars(buffer + 2, buffer + sizeof buffer, v, 16);
  pad(out, std::string_view(buffer, static_cast<size_t>(r.ptr - buffer)), c);
}

void formatOne(std::string& out, const Conversion& c, const LogArgument& a) {
  switch (c.conversion) {
    case '@':
    case 's': formatText(out, c, a); return;
    case 'd':
    case 'i':
    case 'u':
    case 'o':
    case 'x':
    case 'X': formatInteger(out, c, a); return;
    case 'c': formatCharacter(out, c, a); return;
    case 'p': formatPointer(out, c, a); return;
    // Only the eight floating-point letters get here, because the caller has already tested
    // isKnownConversion.
    default: formatFloating(out, c, a); return;
  }
}

// Takes a '*' width or precision from the next argument. Returns false when none is left.
bool takeStar(std::string& out, Conversion& c, std::span<const LogArgument> arguments, size_t& next,
              std::optional<int>& field, bool isWidth) {
  if (next >= arguments.size()) return false;
  // The argument is used up even when its type is wrong, so later conversions keep their own
  // arguments. In that case the marker comes first and the value then prints without this field.
  const LogArgument& a = arguments[next++];
  if (!isIntegerKind(a.kind()) || (a.kind() == Kind::Unsigned && a.unsignedValue() > INT32_MAX)) {
    appendWrongType(out, c, a);
    return true;
  }
  long long v = a.signedValue();
  if (v < 0) {
    if (isWidth) {
      c.leftAlign = true;
      // A negative width means left alignment, as in C: -5 acts as the '-' flag with width 5. Both
      // forms of the flag are set, for pad() and for snprintfSpec.
      c.flags += '-';
      field = clampField(v == LLONG_MIN ? kMaxField : -v);  // the most negative width has no positive
    }
    // A negative precision leaves the field unset, as if none had been written.
    return true;
  }
  field = clampField(v);
  return true;
}

}  // namespace

std::string formatLogArguments(std::string_view format, std::span<const LogArgument> arguments) {
  std::string out;
  out.reserve(format.size() + 16 * arguments.size());
  size_t next = 0;
  size_t at = 0;
  while (at < format.size()) {
    const size_t percent = format.find('%', at);
    if (percent == std::string_view::npos) {
      out.append(format.substr(at));
      break;
    }
    out.append(format.substr(at, percent - at));
    at = percent;
    if (at + 1 < format.size() && format[at + 1] == '%') {
      out += '%';
      at += 2;
      continue;
    }
    Conversion c;
    // In both cases `at` already stands past the text that was read, so copying c.text loses
    // nothing and the loop moves on.
    if (!parseConversion(format, at, c) || !isKnownConversion(c.conversion)) {
      out.append(c.text);
      continue;
    }
    // Width comes before precision, and both before the value: "%*.*f" with 8, 2 and 3.14159
    // prints "    3.14".
    if (c.widthFromArgument && !takeStar(out, c, arguments, next, c.width, true)) {
      appendMissing(out, c);
      continue;
    }
    if (c.precisionFromArgument && !takeStar(out, c, arguments, next, c.precision, false)) {
      appendMissing(out, c);
      continue;
    }
    if (next >= arguments.size()) {
      appendMissing(out, c);
      continue;
    }
    formatOne(out, c, arguments[next++]);
  }
  // next has counted star arguments as well as values, so what remains was used by no conversion.
  if (next < arguments.size()) {
    out += " <extra: ";
    for (size_t i = next; i < arguments.size(); ++i) {
      if (i != next) out += ", ";
      arguments[i].appendDescription(out);
    }
    out += ">";
  }
  return out;
}

}  // namespace hvx
