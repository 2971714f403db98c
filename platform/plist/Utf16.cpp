/*
 * Converts between UTF-8 and big-endian UTF-16 one code point at a time. Writing takes two passes
 * over the same text: unitsForUtf8 validates and counts, then appendBigEndian emits exactly that
 * many units. Both step through decodeUtf8, so they agree on what is valid. The way back checks
 * surrogate pairing as it goes and may leave a partly extended output when it fails.
 */
#include "platform/plist/Utf16.h"

namespace hvx {
namespace {

// Decodes one code point at text[at]; returns its length, 0 when the sequence is invalid.
size_t decodeUtf8(std::string_view text, size_t at, uint32_t& codePoint) {
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
  const uint8_t lead = byte(at);
  size_t length;
  // The smallest code point that needs this length. Bytes C0 80 decode to 0, which is below 0x80,
  // so this overlong form is refused at the end.
  uint32_t minimum;
  if (lead < 0x80) {
    codePoint = lead;
    return 1;
  } else if ((lead & 0xe0) == 0xc0) {
    length = 2;
    minimum = 0x80;
    codePoint = lead & 0x1f;
  } else if ((lead & 0xf0) == 0xe0) {
    length = 3;
    minimum = 0x800;
    codePoint = lead & 0x0f;
  } else if ((lead & 0xf8) == 0xf0) {
    length = 4;
    minimum = 0x10000;
    codePoint = lead & 0x07;
  } else {
    return 0;
  }
  // Keeps the loop below inside the text when a sequence is cut short by its end.
  if (at + length > text.size()) return 0;
  for (size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xc0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    codePoint = (codePoint << 6) | (byte(at + i) & 0x3f);
  }
  if (codePoint < minimum || codePoint > 0x10ffff || (codePoint >= 0xd800 && codePoint <= 0xdfff)) return 0;
  return length;
}

void appendUnit(uint16_t unit, Data& out) {
  out.push_back(static_cast<uint8_t>(unit >> 8));
  out.push_back(static_cast<uint8_t>(unit & 0xff));
}

void appendUtf8(uint32_t codePoint, std::string& out) {
  if (codePoint < 0x80) {
    out += static_cast<char>(codePoint);
  } else if (codePoint < 0x800) {
    out += static_cast<char>(0xc0 | (codePoint >> 6));
    out += static_cast<char>(0x80 | (codePoint & 0x3f));
  } else if (codePoint < 0x10000) {
    out += static_cast<char>(0xe0 | (codePoint >> 12));
    out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (codePoint & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (codePoint >> 18));
    out += static_cast<char>(0x80 | ((codePoint >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (codePoint & 0x3f));
  }
}

}  // namespace

bool Utf16::unitsForUtf8(std::string_view utf8, uint64_t& units) {
  units = 0;
  for (size_t at = 0; at < utf8.size();) {
    uint32_t codePoint = 0;
    const size_t length = decodeUtf8(utf8, at, codePoint);
    if (length == 0) return false;
    // Code points above U+FFFF take a surrogate pair, hence two units.
    units += codePoint >= 0x10000 ? 2 : 1;
    at += length;
  }
  return true;
}

void Utf16::appendBigEndian(std::string_view utf8, Data& out) {
  for (size_t at = 0; at < utf8.size();) {
    uint32_t codePoint = 0;
    const size_t length = decodeUtf8(utf8, at, codePoint);
    if (length == 0) return;  // excluded by the precondition
    if (codePoint >= 0x10000) {
      // The remaining 20 bits are split in halves: U+1F600 leaves 0xF600, whose upper ten bits
      // 0x3D give D83D and lower ten bits 0x200 give DE00.
      codePoint -= 0x10000;
      appendUnit(static_cast<uint16_t>(0xd800 | (codePoint >> 10)), out);
      appendUnit(static_cast<uint16_t>(0xdc00 | (codePoint & 0x3ff)), out);
    } else {
      appendUnit(static_cast<uint16_t>(codePoint), out);
    }
    at += length;
  }
}

bool Utf16::appendUtf8FromBigEndian(const uint8_t* bytes, size_t units, std::string& out) {
  for (size_t i = 0; i < units; ++i) {
    const uint32_t unit = (uint32_t{bytes[2 * i]} << 8) | bytes[2 * i + 1];
    if (unit >= 0xd800 && unit <= 0xdbff) {
      // A high surrogate as the last unit has no partner; without this test the next line would
      // read past the `units` given.
      if (i + 1 >= units) return false;
      const uint32_t low = (uint32_t{bytes[2 * i + 2]} << 8) | bytes[2 * i + 3];
      if (low < 0xdc00 || low > 0xdfff) return false;
      appendUtf8(0x10000 + ((unit - 0xd800) << 10) + (low - 0xdc00), out);
      // Skips the low surrogate, which is already consumed.
      ++i;
    } else if (unit >= 0xdc00 && unit <= 0xdfff) {
      return false;
    } else {
      appendUtf8(unit, out);
    }
  }
  return true;
}

}  // namespace hvx
