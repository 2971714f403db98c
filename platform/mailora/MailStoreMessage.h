#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// One message file of the mail store: its header block, as docs/formats.md ("Mail store") gives
// it. Any thread.
struct MailStoreMessage {
  static constexpr size_t kMaxBytes = 1 << 20;  // a larger file is not a message
  static constexpr size_t kMaxHeaders = 256;

  std::string sender;                   // "From", trimmed
  std::vector<std::string> recipients;  // the addresses of "To", "Cc" and "Bcc", trimmed
  std::string subject;                  // the last "Subject"
  // Every header under its lower-cased name, its values in file order.
  std::map<std::string, std::vector<std::string>> headers;

  // The header block of `text` (up to the first empty line or the end); none for text above
  // kMaxBytes, more than kMaxHeaders headers, a line without a colon or with an empty name, or a
  // continuation line with no header before it.
  static std::optional<MailStoreMessage> parse(std::string_view text);
};
