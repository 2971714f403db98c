/*
 * Maps a log family to fixed text; a value outside the enum reads "HVX".
 */
#include "platform/log/LogHandle.h"

namespace hvx {

std::string_view logFamilyName(LogFamily family) {
  switch (family) {
    case LogFamily::HVX: return "HVX";
    case LogFamily::Registration: return "Registration";
    case LogFamily::Transport: return "Transport";
  }
  return "HVX";
}

}  // namespace hvx
