/*
 * Gives a send result its report text, using the value as the table index.
 */
#include "HVXAgent/links/api/HVXLinkSendResult.h"

const char* HVXLinkSendResultString(uint64_t result) {
  static const char* const kSendResultTexts[] = {
      "Success",      "BufferFull",   "RemoteDown",  "HostDown",    "MessageTooBig",
      "AlreadyConnected", "NotConnected", "NoSocket", "SourceUnsupported", "InvalidParameter",
      "WrongDevice",  "UnknownError", "NotSupported", "SuccessWait", "TryAgain"};
  // The unsigned bound admits 0 to 14, so the texts must stay in enum order.
  return result <= HVXLinkSendResultTryAgain ? kSendResultTexts[result] : "UnexpectedSendResult";
}
