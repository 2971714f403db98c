/*
 * Normalises an address by trimming it, then removing phone punctuation unless it is an e-mail
 * address.
 */
#include "platform/strings/AddressFormatting.h"

#include "platform/strings/EmailAddresses.h"

namespace {

bool isAsciiSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

bool isPhoneFormatting(char c) { return isAsciiSpace(c) || c == '(' || c == ')' || c == '-' || c == '.' || c == '/'; }

}  // namespace

std::string QLStripFormattingFromAddress(std::string_view address) {
  size_t first = 0;
  size_t end = address.size();
  while (first < end && isAsciiSpace(address[first])) ++first;
  while (end > first && isAsciiSpace(address[end - 1])) --end;
  const std::string_view trimmed = address.substr(first, end - first);
  // Must come before the stripping loop, which would take the dots and hyphens out of an e-mail
  // address.
  if (QLStringIsEmail(trimmed)) return std::string(trimmed);
  std::string stripped;
  stripped.reserve(trimmed.size());
  // For example, "(555) 010-0199" becomes "5550100199", while a leading "+" is kept.
  for (char c : trimmed) {
    if (!isPhoneFormatting(c)) stripped.push_back(c);
  }
  return stripped;
}
