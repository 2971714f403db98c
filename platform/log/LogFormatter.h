#pragma once

#include <span>
#include <string>
#include <string_view>

#include "platform/log/LogArgument.h"

namespace hvx {

// Formats a printf-style log text. Each conversion (%@ %d %i %u %o %x %X %c %s %p %e %f %g
// %a and their upper-case forms, %%, with flags "-+ #0'", a width, a precision, '*' for
// either, and any length modifier) prints its argument according to the argument's own
// type; the length modifier is read and ignored. Numbers reach snprintf only as long long,
// unsigned long long or double. Rules the types add:
//   %@ and %s print the description (see LogArgument); precision cuts it at a UTF-8
//   character boundary and width pads it with spaces.
//   %d, %i, %u print any integer, bool (1 or 0), char, pointer, or double (shortest exact
//   form); a negative value under %u keeps its sign, under %o %x %X it prints in two's
//   complement at its own width (an int32_t -1 under %x is "ffffffff").
//   %f, %e, %g, %a print doubles and integers.
//   %c prints a char, or an integer as the UTF-8 form of that code point.
//   %p prints a pointer or an object's address as 0x...; null as 0x0.
//   An absent value (nullptr, null pointer, empty optional) prints "(null)".
// Markers, never a crash: a conversion without an argument prints "<missing %d>"; an
// argument a conversion cannot print (text under %d) prints "<wrong type for %d: text>";
// arguments left over are appended as " <extra: a, b>". A '%' that starts no known
// conversion is copied as it stands and takes no argument. Width and precision above
// 4096 count as 4096 for numbers; width is capped at 4096 for text. Any thread.
std::string formatLogArguments(std::string_view format, std::span<const LogArgument> arguments);

template <typename... Args>
std::string formatLog(std::string_view format, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return formatLogArguments(format, {});
  } else {
    const LogArgument converted[] = {LogArgument::from(args)...};
    return formatLogArguments(format, std::span<const LogArgument>(converted));
  }
}

}  // namespace hvx
