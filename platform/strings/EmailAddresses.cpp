/*
 * Compares, checks and normalises e-mail addresses. Every public function first reduces its input
 * to the same bare address, so they agree on what counts as decoration around it.
 */
#include "platform/strings/EmailAddresses.h"

#include "platform/strings/AsciiCase.h"
#include "platform/strings/AsciiWhitespace.h"

namespace {

std::string_view bareAddress(std::string_view text) {
  std::string_view address = hvx::trimAsciiWhitespace(text);
  constexpr std::string_view kMailto = "mailto:";
  if (hvx::asciiHasPrefixIgnoringCase(address, kMailto)) address.remove_prefix(kMailto.size());
  // White space may also follow the prefix: "mailto: a@b" leaves " a@b" after the removal.
  return hvx::trimAsciiWhitespace(address);
}

}  // namespace

bool QLAreEmailsLogicallyTheSame(std::string_view a, std::string_view b) {
  const std::string_view x = bareAddress(a);
  const std::string_view y = bareAddress(b);
  return !x.empty() && hvx::asciiEqualIgnoringCase(x, y);
}

bool QLStringIsEmail(std::string_view text) {
  const std::string_view address = bareAddress(text);
  // Splitting at the last "@" lets "a@b@c" pass, with "a@b" as the part before it.
  const size_t at = address.rfind('@');
  if (at == std::string_view::npos || at == 0 || at + 1 == address.size()) return false;
  for (char c : address) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') return false;
  }
  return true;
}

std::string QLCanonicalFormForEmail(std::string_view text) { return hvx::asciiLowercase(bareAddress(text)); }
