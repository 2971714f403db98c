#pragma once

#include <cstdint>
#include <string_view>

namespace hvx {

// The three families of the structured log. Each record names its family and a category
// inside it; the same category name may appear in several families.
enum class LogFamily : uint8_t {
  HVX,           // the product log
  Registration,  // the registration log
  Transport,     // the transport log
};

// "HVX", "Registration" or "Transport".
std::string_view logFamilyName(LogFamily family);

// Where a structured record goes: a family and a category. Cheap to make and copy. The
// category is held as a view: pass a string literal, or text that outlives the handle.
struct LogHandle {
  LogFamily family = LogFamily::HVX;
  std::string_view category;

  constexpr LogHandle(LogFamily f, std::string_view c) : family(f), category(c) {}
};

}  // namespace hvx

// The handles the daemon's code names: the product, registration and transport families.
constexpr hvx::LogHandle OSLogHandleForHVXCategory(std::string_view category) {
  return hvx::LogHandle(hvx::LogFamily::HVX, category);
}
constexpr hvx::LogHandle OSLogHandleForRegistrationCategory(std::string_view category) {
  return hvx::LogHandle(hvx::LogFamily::Registration, category);
}
constexpr hvx::LogHandle OSLogHandleForTransportCategory(std::string_view category) {
  return hvx::LogHandle(hvx::LogFamily::Transport, category);
}
