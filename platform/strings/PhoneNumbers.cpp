/*
 * Decides whether a text is shaped like a phone number, and strips formatting characters from a
 * text. The check is one pass that tracks digits and an open parenthesis; the stripping does not
 * call it and accepts text of any shape.
 */
#include "platform/strings/PhoneNumbers.h"

#include "platform/strings/AsciiWhitespace.h"

namespace {

constexpr size_t kMinimumDigits = 3;
constexpr size_t kMaximumDigits = 20;
constexpr size_t kMaximumLength = 64;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Includes "/", which QLStringIsPhoneNumber does not accept as a separator.
bool isPunctuation(char c) { return c == '-' || c == '.' || c == '(' || c == ')' || c == '/'; }

}  // namespace

bool QLStringIsPhoneNumber(std::string_view text) {
  std::string_view number = hvx::trimAsciiWhitespace(text);
  // Drops a single "+"; a second one then fails the first-character test below.
  if (!number.empty() && number.front() == '+') number.remove_prefix(1);
  if (number.empty() || number.size() > kMaximumLength) return false;
  if (!isDigit(number.front()) && number.front() != '(') return false;
  if (!isDigit(number.back()) && number.back() != ')') return false;

  size_t digits = 0;
  bool inParentheses = false;
  size_t digitsInParentheses = 0;
  for (char c : number) {
    if (isDigit(c)) {
      if (++digits > kMaximumDigits) return false;
      if (inParentheses) ++digitsInParentheses;
    } else if (c == '(') {
      if (inParentheses) return false;
      inParentheses = true;
      digitsInParentheses = 0;
    } else if (c == ')') {
      // Refuses a ")" with no open partner and a pair without digits, such as "()".
      if (!inParentheses || digitsInParentheses == 0) return false;
      inParentheses = false;
    } else if (c != ' ' && c != '-' && c != '.') {
      return false;
    }
  }
  // "(555" passes the first and last character tests and is refused here, because its parenthesis
  // is still open.
  return !inParentheses && digits >= kMinimumDigits;
}

std::string QLCanonicalizeFormattedString(std::string_view text, int64_t mode) {
  const bool removeWhitespace = (mode & kQLFormattedStringRemoveWhitespace) != 0;
  const bool removePunctuation = (mode & kQLFormattedStringRemovePunctuation) != 0;
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (removeWhitespace && hvx::isAsciiWhitespace(c)) continue;
    if (removePunctuation && isPunctuation(c)) continue;
    out.push_back(c);
  }
  return out;
}
