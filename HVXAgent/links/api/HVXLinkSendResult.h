#pragma once

#include <cstdint>

// What a send over a link answered.
enum HVXLinkSendResult : uint64_t {
  HVXLinkSendResultSuccess = 0,
  HVXLinkSendResultBufferFull = 1,         // the sender stops until the link reports space
  HVXLinkSendResultRemoteDown = 2,
  HVXLinkSendResultHostDown = 3,
  HVXLinkSendResultMessageTooBig = 4,
  HVXLinkSendResultAlreadyConnected = 5,
  HVXLinkSendResultNotConnected = 6,       // no usable link: the link manager's answer whenever it has none
  HVXLinkSendResultNoSocket = 7,
  HVXLinkSendResultSourceUnsupported = 8,
  HVXLinkSendResultInvalidParameter = 9,
  HVXLinkSendResultWrongDevice = 10,       // a peer key other than the link's own
  HVXLinkSendResultUnknownError = 11,
  HVXLinkSendResultNotSupported = 12,
  HVXLinkSendResultSuccessWait = 13,       // accepted, and now the link is full
  HVXLinkSendResultTryAgain = 14,
};

// The result's report text ("Success" ... "TryAgain"); "UnexpectedSendResult" above 14. Any thread.
const char* HVXLinkSendResultString(uint64_t result);

// Results 0 and 13 count as sent (bytes and packets added to the sent totals); every other
// result counts as one dropped packet.
constexpr bool HVXLinkSendResultCountsAsSent(uint64_t result) {
  return result == HVXLinkSendResultSuccess || result == HVXLinkSendResultSuccessWait;
}

// Results 1 and 13 mean the link has no space: the sender stops until the link reports space.
constexpr bool HVXLinkSendResultMeansNoSpace(uint64_t result) {
  return result == HVXLinkSendResultBufferFull || result == HVXLinkSendResultSuccessWait;
}
