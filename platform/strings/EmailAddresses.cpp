#include "platform/strings/EmailAddresses.h"

#include "platform/strings/AsciiCase.h"
#include "platform/strings/AsciiWhitespace.h"

namespace {

std::string_view bareAddress(std::string_view text) {
  std::string_view address = hvx::trimAsciiWhitespace(text);
  constexpr std::string_view kMailto = "mailto:";
  if (hvx::asciiHasPrefixIgnoringCase(address, kMailto)) address.remove_prefix(kMailto.size());
  return hvx::trimAsciiWhitespace(address);
}

}  // namespace

bool QLAreEmailsLogicallyTheSame(std::string_view a, std::string_view b) {
  const std::string_view x = bareAddress(a);
  const std::string_view y = bareAddress(b);
  return !x.empty() && hvx::asciiEqualIgnoringCase(x, y);
}
