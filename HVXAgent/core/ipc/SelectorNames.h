#pragma once

#include <string>
#include <string_view>

namespace hvx {

// The selector of the daemon's handler of a request: the request's selector followed by
// "messageContext:" when it has arguments (it ends in a colon), by "WithMessageContext:" when
// it has none. "enableAccount:" -> "enableAccount:messageContext:", "rollKeys" ->
// "rollKeysWithMessageContext:". Any thread.
std::string handlerSelectorFor(std::string_view selector);

// The C++ name of a method with this selector: the first keyword as it stands, each later keyword
// with its first letter upper-cased, joined; a leading double underscore becomes single.
// "setBTUUID:onDeviceWithUniqueID:" -> "setBTUUIDOnDeviceWithUniqueID". Any thread.
std::string methodNameForSelector(std::string_view selector);

}  // namespace hvx
