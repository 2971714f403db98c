/*
 * Parses the header block of a mail file into a MailStoreMessage in two passes. The first splits
 * the text into name and value pairs and joins folded lines; the second fills the sender, subject,
 * recipients and header map from the completed pairs. A malformed line rejects the whole message
 * rather than being skipped.
 */
#include "platform/mailora/MailStoreMessage.h"

#include <utility>

namespace {

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

// Maps ASCII letters only, so the result does not depend on the locale and UTF-8 bytes stay as
// they are.
std::string lowercased(std::string_view text) {
  std::string result(text);
  for (char& c : result) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return result;
}

// Blank entries are dropped: "ann, ,bob" adds "ann" and "bob". Repeated calls append, which
// gathers several address headers into one list.
void addAddresses(std::vector<std::string>& into, std::string_view list) {
  while (!list.empty()) {
    const size_t comma = list.find(',');
    const std::string_view one = trimmed(list.substr(0, comma));
    if (!one.empty()) into.emplace_back(one);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
}

}  // namespace

std::optional<MailStoreMessage> MailStoreMessage::parse(std::string_view text) {
  if (text.size() > kMaxBytes) return std::nullopt;
  std::vector<std::pair<std::string, std::string>> fields;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;  // the body follows
    // A folded line extends the previous value by one space and its trimmed text, so "To: ann,"
    // followed by " bob" becomes "ann, bob". A line of blanks alone also lands here and does not
    // end the header block.
    if (line.front() == ' ' || line.front() == '\t') {
      if (fields.empty()) return std::nullopt;
      fields.back().second += ' ';
      fields.back().second += trimmed(line);
      continue;
    }
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string_view name = trimmed(line.substr(0, colon));
    if (name.empty()) return std::nullopt;
    // Folded lines do not count towards the limit, since they add no field.
    if (fields.size() == kMaxHeaders) return std::nullopt;
    fields.emplace_back(lowercased(name), std::string(trimmed(line.substr(colon + 1))));
  }
  MailStoreMessage message;
  // Waits until all lines are read because a folded line may still extend the last value. Later
  // "From" and "Subject" fields replace earlier ones.
  for (auto& [name, value] : fields) {
    if (name == "from") message.sender = value;
    if (name == "subject") message.subject = value;
    if (name == "to" || name == "cc" || name == "bcc") addAddresses(message.recipients, value);
    // The move must come last, as it leaves value unusable for the checks above.
    message.headers[name].push_back(std::move(value));
  }
  return message;
}
