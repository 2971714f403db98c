#pragma once

#include <vector>

#include "platform/base/UniqueFd.h"
#include "platform/value/Value.h"

namespace hvx {

// One call ready for the wire: the message dictionary and the descriptors that travel with it,
// in the order the message's uids index them.
struct EncodedCall {
  Value message;
  std::vector<UniqueFd> descriptors;
};

}  // namespace hvx
