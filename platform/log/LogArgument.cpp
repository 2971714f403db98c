/*
 * Builds log arguments from values already sorted by type and renders them in their %@ form. Each
 * factory sets the kind and just the fields that kind uses, and appendDescription switches on the
 * kind to read the same fields back.
 */
#include "platform/log/LogArgument.h"

#include <charconv>
#include <cstdio>

namespace hvx {

LogArgument LogArgument::boolean(bool value) {
  LogArgument a(Kind::Bool);
  a.integer_ = value ? 1 : 0;
  a.bits_ = 8;
  return a;
}

LogArgument LogArgument::signedInteger(int64_t value, unsigned bits) {
  LogArgument a(Kind::Signed);
  // The value arrives sign-extended to 64 bits: an int32_t of -1 is stored as all ones with bits_
  // 32, so its original width is still known.
  a.integer_ = static_cast<uint64_t>(value);
  a.bits_ = static_cast<uint8_t>(bits);
  return a;
}

LogArgument LogArgument::unsignedInteger(uint64_t value, unsigned bits) {
  LogArgument a(Kind::Unsigned);
  a.integer_ = value;
  a.bits_ = static_cast<uint8_t>(bits);
  return a;
}

LogArgument LogArgument::floating(double value) {
  LogArgument a(Kind::Double);
  a.double_ = value;
  return a;
}

LogArgument LogArgument::character(char value) {
  LogArgument a(Kind::Character);
  // Going through int64_t sign-extends a negative char in the same way as the signed integers.
  a.integer_ = static_cast<uint64_t>(static_cast<int64_t>(value));
  a.bits_ = 8;
  return a;
}

LogArgument LogArgument::textView(std::string_view text) {
  LogArgument a(Kind::Text);
  a.view_ = text;
  return a;
}

LogArgument LogArgument::ownedText(std::string text) {
  LogArgument a(Kind::Text);
  a.owns_ = true;
  a.owned_ = std::move(text);
  return a;
}

LogArgument LogArgument::pointer(const void* address) {
  LogArgument a(Kind::Pointer);
  a.address_ = address;
  return a;
}

LogArgument LogArgument::object(const void* address, DescribeFunction describe) {
  LogArgument a(Kind::Object);
  a.address_ = address;
  a.describe_ = describe;
  return a;
}

std::string LogArgument::description() const {
  std::string out;
  appendDescription(out);
  return out;
}

void LogArgument::appendDescription(std::string& out) const {
  // 64 bytes are ample: a 64-bit integer takes at most 20 characters, a shortest-form double 24
  // and a pointer 18.
  char buffer[64];
  switch (kind_) {
    case Kind::Null:
      out += "(null)";
      return;
    case Kind::Bool:
      out += boolValue() ? "YES" : "NO";
      return;
    case Kind::Signed: {
      auto r = std::to_chars(buffer, buffer + sizeof buffer, signedValue());
      // to_chars writes no terminating zero, so the end pointer it returns gives the length.
      out.append(buffer, r.ptr);
      return;
    }
    case Kind::Unsigned: {
      auto r = std::to_chars(buffer, buffer + sizeof buffer, unsignedValue());
      out.append(buffer, r.ptr);
      return;
    }
    case Kind::Double: {
      auto r = std::to_chars(buffer, buffer + sizeof buffer, double_);
      out.append(buffer, r.ptr);
      return;
    }
    case Kind::Character:
      out += static_cast<char>(integer_);
      return;
    case Kind::Text:
      out.append(text());
      return;
    case Kind::Pointer: {
      int n = std::snprintf(buffer, sizeof buffer, "0x%llx",
                            static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(address_)));
      out.append(buffer, static_cast<size_t>(n));
      return;
    }
    case Kind::Object:
      // The object is first looked at here, so it must still be alive when the text is made.
      out += describe_(address_);
      return;
  }
}

}  // namespace hvx
