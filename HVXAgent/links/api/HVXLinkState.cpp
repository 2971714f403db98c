/*
 * Gives a link state its report text by table lookup.
 */
#include "HVXAgent/links/api/HVXLinkState.h"

const char* HVXLinkStateString(uint64_t state) {
  // Indexed by state value, so 4 gives "Connected"; keep the enum's order.
  static const char* const kLinkStateTexts[] = {"Not Ready", "Cant Conn", "Connectin", "Suspended",
                                                "Connected", "Discnting", " Discnted"};
  return state <= HVXLinkStateDisconnected ? kLinkStateTexts[state] : "UnexpectedState";
}
