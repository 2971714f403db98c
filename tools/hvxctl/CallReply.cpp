#include "tools/hvxctl/CallReply.h"

#include <string_view>
#include <vector>

#include "platform/strings/AsciiCase.h"

namespace hvxctl {

namespace {

// The argument positions whose selector part names a request ID.
std::vector<size_t> requestIdentifierPositions(const std::string& selector) {
  constexpr std::string_view kPart = "requestid";
  std::vector<size_t> positions;
  size_t start = 0;
  for (size_t index = 0; start < selector.size(); ++index) {
    const size_t colon = selector.find(':', start);
    if (colon == std::string::npos) break;
    const std::string_view part(selector.data() + start, colon - start);
    if (part.size() >= kPart.size() && hvx::asciiEqualIgnoringCase(part.substr(part.size() - kPart.size()), kPart)) {
      positions.push_back(index);
    }
    start = colon + 1;
  }
  return positions;
}

}  // namespace

std::optional<std::string> callRequestIdentifier(const std::string& selector, const hvx::Value::Array& arguments) {
  for (size_t position : requestIdentifierPositions(selector)) {
    if (position >= arguments.size()) continue;
    const std::string* text = arguments[position].stringValue();
    if (text && !text->empty()) return *text;
  }
  return std::nullopt;
}

bool isCallReply(const std::string& identifier, const std::string& eventSelector,
                 const hvx::Value::Array& eventArguments) {
  for (size_t position : requestIdentifierPositions(eventSelector)) {
    if (position >= eventArguments.size()) continue;
    const std::string* text = eventArguments[position].stringValue();
    if (text && *text == identifier) return true;
  }
  return false;
}

}  // namespace hvxctl
