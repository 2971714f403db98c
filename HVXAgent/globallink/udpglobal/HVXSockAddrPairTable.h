#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class HVXUDPGlobalLinkSubLink;

// The candidate local/remote socket-address pairs of one peer-to-peer UDP global link, each
// with its check state, STUN transaction ID, nomination count and nominating party ID, and the
// senders of the check and nomination binding requests. Plain functions over the record; 1 is
// success and 0 failure unless said otherwise. Log tag "SAPTbl". Transport thread, no locks.
enum : int64_t {
  HVXSockAddrPairStateNew = 1,
  HVXSockAddrPairStateChecking = 2,
  HVXSockAddrPairStateSucceeded = 3,
  HVXSockAddrPairStateNominating = 4,
  HVXSockAddrPairStateNominated = 5,
};

inline constexpr int kHVXSockAddrPairPartyIDCapacity = 128;
inline constexpr int kHVXSockAddrPairTableDigestKeyCapacity = 1472;

struct HVXSockAddrPair {
  int64_t state = 0;
  uint32_t ifIndex = 0;
  sockaddr_storage localAddress{};
  sockaddr_storage remoteAddress{};
  uint8_t transactionID[12] = {};
  int32_t nominateCount = 0;
  uint8_t partyID[kHVXSockAddrPairPartyIDCapacity] = {};
  int32_t partyIDLen = 0;
};

struct HVXSockAddrPairTable {
  int32_t iNumPair = 0;
  int32_t iMaxNumPair = 0;
  std::vector<HVXSockAddrPair> pairs;  // size() is the capacity; the first iNumPair are in use
  uint8_t digestKeyData[kHVXSockAddrPairTableDigestKeyCapacity] = {};
  int32_t digestKeyDataLen = 0;
};

int HVXSockAddrPairTable_Init(HVXSockAddrPairTable* table, int32_t capacity);
void HVXSockAddrPairTable_Release(HVXSockAddrPairTable* table);
// Keys of 1 to 1471 bytes; anything else leaves the key as it was.
void HVXSockAddrPairTable_SetDigestKey(HVXSockAddrPairTable* table, const uint8_t* key, int32_t length);
// An existing pair with the same addresses is kept unchanged (1). A party ID longer than the
// 128-byte field is refused (0): it would not fit, and a cut one could match another party.
int HVXSockAddrPairTable_AddPair(HVXSockAddrPairTable* table, uint32_t ifIndex, const sockaddr* local,
                                 const sockaddr* remote, int64_t state, const uint8_t* partyID, int32_t partyIDLen);
int HVXSockAddrPairTable_RemovePair(HVXSockAddrPairTable* table, const sockaddr* local, const sockaddr* remote);
void HVXSockAddrPairTable_RemoveAllPair(HVXSockAddrPairTable* table);
int HVXSockAddrPairTable_UpdatePairState(HVXSockAddrPairTable* table, const uint8_t* transactionID, int64_t state);
int HVXSockAddrPairTable_AllPairsChecked(const HVXSockAddrPairTable* table);
int HVXSockAddrPairTable_HasNominatedPair(const HVXSockAddrPairTable* table);
// The first Nominated pair whose non-empty stored party ID and the given bytes agree over the
// shorter of the two lengths (a pair nominated through a response has no party ID and never
// matches). Copies what is asked for out.
int HVXSockAddrPairTable_FindNominatedPair(const HVXSockAddrPairTable* table, const uint8_t* partyID, int32_t length,
                                           uint32_t* outIfIndex, sockaddr* outLocal, socklen_t localLength,
                                           sockaddr* outRemote, socklen_t remoteLength);
// The pair with these addresses, or null.
const HVXSockAddrPair* HVXSockAddrPairTable_FindPair(const HVXSockAddrPairTable* table, const sockaddr* local,
                                                     const sockaddr* remote);
void HVXSockAddrPairTable_SendBindingRequests(HVXSockAddrPairTable* table, HVXUDPGlobalLinkSubLink* link,
                                              const std::optional<std::string>& cbuuid, uint16_t sendTime);
void HVXSockAddrPairTable_SendNominateRequest(HVXSockAddrPairTable* table, HVXUDPGlobalLinkSubLink* link,
                                              const std::optional<std::string>& cbuuid, const uint8_t* userName,
                                              int32_t userNameLength, uint16_t sendTime);
void HVXSockAddrPair_SendBindingRequest(HVXSockAddrPair* pair, HVXUDPGlobalLinkSubLink* link, const std::optional<std::string>& cbuuid,
                                        const uint8_t* userName, int32_t userNameLength, uint16_t sendTime,
                                        const std::vector<uint8_t>* key);
