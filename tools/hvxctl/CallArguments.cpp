#include "tools/hvxctl/CallArguments.h"

#include <cerrno>
#include <cstdlib>

namespace hvxctl {

namespace {

hvx::Value parseScalar(const std::string& text) {
  if (text == "null") return hvx::Value();
  if (text == "true") return hvx::Value(true);
  if (text == "false") return hvx::Value(false);
  if (!text.empty() && text.find_first_not_of("-0123456789") == std::string::npos) {
    errno = 0;
    char* end = nullptr;
    const long long number = std::strtoll(text.c_str(), &end, 10);
    if (errno == 0 && end && *end == '\0') return hvx::Value(static_cast<int64_t>(number));
  }
  return hvx::Value(text);
}

}  // namespace

hvx::Value parseCallArgument(const std::string& text) {
  if (text.size() < 2 || text.front() != '[' || text.back() != ']') return parseScalar(text);
  hvx::Value::Array list;
  const std::string inner = text.substr(1, text.size() - 2);
  size_t start = 0;
  while (start <= inner.size() && !inner.empty()) {
    const size_t comma = inner.find(',', start);
    const size_t end = comma == std::string::npos ? inner.size() : comma;
    list.push_back(parseScalar(inner.substr(start, end - start)));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return hvx::Value(std::move(list));
}

hvx::Value::Array parseCallArguments(const std::vector<std::string>& texts) {
  hvx::Value::Array values;
  for (const std::string& text : texts) values.push_back(parseCallArgument(text));
  return values;
}

}  // namespace hvxctl
