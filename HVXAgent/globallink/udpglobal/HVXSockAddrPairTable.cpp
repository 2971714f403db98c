/*
 * Keeps the address pairs of one link in an array and moves them through their check states by
 * sending STUN binding requests. A pair enters through AddPair, SendBindingRequests takes it from
 * New to Checking, and UpdatePairState finds it again by the transaction ID of a response and
 * stores the state its caller gives. SendNominateRequest then picks one Succeeded pair and, when
 * called again, repeats the request for that same pair. The senders work from the table's pairs
 * and its digest key, which they pass along with each request.
 */
#include "HVXAgent/globallink/udpglobal/HVXSockAddrPairTable.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "HVXAgent/globallink/udpglobal/HVXUDPGlobalLinkSubLink.h"
#include "platform/foundation/HVXLinkPacketBuffer.h"
#include "platform/foundation/HVXSockAddr.h"
#include "platform/log/QLLog.h"
#include "platform/stun/HVXStunMessage.h"

namespace {

constexpr hvx::LogHandle kSockAddrPairTableLog = OSLogHandleForTransportCategory("SAPTbl");
constexpr int64_t kSockAddrPairTableBindingRequest = 0x0001;

std::string sockAddrPairTableText(const void* address) {
  char text[kHVXSockAddrStringSize] = "";
  HVXSockAddrToString(text, static_cast<const sockaddr*>(address));
  return text;
}

// Number of bytes to copy for an address, chosen by its family; a family other than IPv4 or IPv6
// gets just the size of the family field.
socklen_t sockAddrPairTableLength(const sockaddr* address) {
  if (address->sa_family == AF_INET) return sizeof(sockaddr_in);
  if (address->sa_family == AF_INET6) return sizeof(sockaddr_in6);
  return sizeof(sa_family_t);
}

void sockAddrPairTableCopy(sockaddr_storage* out, const sockaddr* in) {
  // Cleared first, because the copy below fills only the part its family needs and the rest of the
  // storage would otherwise keep old bytes.
  std::memset(out, 0, sizeof *out);
  std::memcpy(out, in, sockAddrPairTableLength(in));
}

bool sockAddrPairTableSameAddresses(const HVXSockAddrPair& pair, const sockaddr* local, const sockaddr* remote) {
  return HVXSockAddrIsEqual(reinterpret_cast<const sockaddr*>(&pair.localAddress), local) &&
         HVXSockAddrIsEqual(reinterpret_cast<const sockaddr*>(&pair.remoteAddress), remote);
}

// Writes two lowercase digits per byte, high half first, between angle brackets: bytes 0F A1
// become <0fa1>.
std::string sockAddrPairTableHex(const uint8_t* bytes, size_t length) {
  static const char digits[] = "0123456789abcdef";
  std::string text = "<";
  for (size_t i = 0; i < length; ++i) {
    text += digits[bytes[i] >> 4];
    text += digits[bytes[i] & 0xF];
  }
  return text + ">";
}

// Copies the table's key into the caller's vector and returns that same vector, so the storage
// must outlive the pointer. Null means that no key has been set.
const std::vector<uint8_t>* sockAddrPairTableKey(const HVXSockAddrPairTable* table, std::vector<uint8_t>* storage) {
  if (table->digestKeyDataLen < 1) return nullptr;
  storage->assign(table->digestKeyData, table->digestKeyData + table->digestKeyDataLen);
  return storage;
}

}  // namespace

int HVXSockAddrPairTable_Init(HVXSockAddrPairTable* table, int32_t capacity) {
  if (!table || capacity < 1) return 0;
  try {
    // Creates all slots at once: the vector's size is the capacity, and iNumPair alone says how
    // many slots are in use. The digest key is left alone, so it may be set before or after this
    // call.
    table->pairs.assign(static_cast<size_t>(capacity), HVXSockAddrPair{});
  } catch (const std::bad_alloc&) {
    QLLog(kSockAddrPairTableLog, "HVXSockAddrPairTable_Init failed with memory allocation");
    return 0;
  }
  table->iNumPair = 0;
  table->iMaxNumPair = capacity;
  return 1;
}

void HVXSockAddrPairTable_Release(HVXSockAddrPairTable* table) {
  if (!table) return;
  QLLog(kSockAddrPairTableLog, "HVXSockAddrPairTable_Release");
  table->pairs.clear();
  table->pairs.shrink_to_fit();
  table->iNumPair = 0;
  // Zeroed along with the vector so that the capacity still matches its size. A later AddPair then
  // grows from 0 to 1 slot.
  table->iMaxNumPair = 0;
}

void HVXSockAddrPairTable_SetDigestKey(HVXSockAddrPairTable* table, const uint8_t* key, int32_t length) {
  if (!table || !key || length < 1 || length >= kHVXSockAddrPairTableDigestKeyCapacity) return;
  std::memcpy(table->digestKeyData, key, static_cast<size_t>(length));
  // Readers take only this many bytes, so what a longer earlier key left further on in the array
  // is not used.
  table->digestKeyDataLen = length;
}

int HVXSockAddrPairTable_AddPair(HVXSockAddrPairTable* table, uint32_t ifIndex, const sockaddr* local,
                                 const sockaddr* remote, int64_t state, const uint8_t* partyID, int32_t partyIDLen) {
  if (!table || !local || !remote) return 0;
  const std::string localText = sockAddrPairTableText(local);
  const std::string remoteText = sockAddrPairTableText(remote);
  // Checked before the table is touched, so a refused pair changes nothing. A null party ID is
  // accepted as long as its length is 0.
  if (partyIDLen < 0 || partyIDLen > kHVXSockAddrPairPartyIDCapacity || (partyIDLen > 0 && !partyID)) {
    QLLog(kSockAddrPairTableLog, "refused pair [%s-%s], party ID of %d bytes.", localText.c_str(), remoteText.c_str(),
          partyIDLen);
    return 0;
  }
  // Looks for the same two addresses; the interface index is not compared. A match leaves the
  // stored state, index and party ID as they are and still counts as success.
  for (int32_t i = 0; i < table->iNumPair; ++i) {
    if (sockAddrPairTableSameAddresses(table->pairs[static_cast<size_t>(i)], local, remote)) {
      QLLog(kSockAddrPairTableLog, "[%s-%s] already exists.", localText.c_str(), remoteText.c_str());
      return 1;
    }
  }
  if (table->iNumPair >= table->iMaxNumPair) {
    // Doubles the capacity, for example 16 to 32; the lower bound of 1 covers a released table,
    // where doubling 0 would give no room. Growing may move the pairs, so a pointer from FindPair
    // must not be kept across an AddPair.
    const int32_t newCapacity = std::max(table->iMaxNumPair * 2, 1);
    try {
      table->pairs.resize(static_cast<size_t>(newCapacity));
    } catch (const std::bad_alloc&) {
      QLLog(kSockAddrPairTableLog, "failed with realloc");
      return 0;
    }
    QLLog(kSockAddrPairTableLog, "increase capacity %d->%d", table->iMaxNumPair, newCapacity);
    table->iMaxNumPair = newCapacity;
  }
  HVXSockAddrPair& pair = table->pairs[static_cast<size_t>(table->iNumPair)];
  // Slots past iNumPair can still hold a removed pair, so the slot is reset first. This also puts
  // the transaction ID and the nomination count back to zero.
  pair = HVXSockAddrPair{};
  pair.state = state;
  pair.ifIndex = ifIndex;
  sockAddrPairTableCopy(&pair.localAddress, local);
  sockAddrPairTableCopy(&pair.remoteAddress, remote);
  if (partyIDLen > 0) std::memcpy(pair.partyID, partyID, static_cast<size_t>(partyIDLen));
  pair.partyIDLen = partyIDLen;
  ++table->iNumPair;
  QLLog(kSockAddrPairTableLog, "added pair [%s-%s], state (%ld), total %d pair(s).", localText.c_str(),
        remoteText.c_str(), static_cast<long>(state), table->iNumPair);
  return 1;
}

int HVXSockAddrPairTable_RemovePair(HVXSockAddrPairTable* table, const sockaddr* local, const sockaddr* remote) {
  if (!table || !local || !remote) return 0;
  const std::string localText = sockAddrPairTableText(local);
  const std::string remoteText = sockAddrPairTableText(remote);
  for (int32_t i = 0; i < table->iNumPair; ++i) {
    if (!sockAddrPairTableSameAddresses(table->pairs[static_cast<size_t>(i)], local, remote)) continue;
    // Shifts the later pairs down by one, which keeps their order. The order matters because
    // SendNominateRequest picks the first Succeeded pair and FindNominatedPair returns the first
    // match.
    std::move(table->pairs.begin() + i + 1, table->pairs.begin() + table->iNumPair, table->pairs.begin() + i);
    --table->iNumPair;
    QLLog(kSockAddrPairTableLog, "HVXSockAddrPairTable_RemovePair - removed [%s-%s], remaining %d pairs.",
          localText.c_str(), remoteText.c_str(), table->iNumPair);
    return 1;
  }
  QLLog(kSockAddrPairTableLog, "HVXSockAddrPairTable_RemovePair - found no match for [%s-%s]", localText.c_str(),
        remoteText.c_str());
  return 0;
}

void HVXSockAddrPairTable_RemoveAllPair(HVXSockAddrPairTable* table) {
  if (!table) return;
  QLLog(kSockAddrPairTableLog, "HVXSockAddrPairTable_RemoveAllPair");
  // Only the count is cleared; the capacity stays for reuse, and AddPair resets each slot before
  // it fills it.
  table->iNumPair = 0;
}

int HVXSockAddrPairTable_UpdatePairState(HVXSockAddrPairTable* table, const uint8_t* transactionID, int64_t state) {
  if (!table || !transactionID) return 0;
  for (int32_t i = 0; i < table->iNumPair; ++i) {
    HVXSockAddrPair& pair = table->pairs[static_cast<size_t>(i)];
    // A response names its request by the 12-byte transaction ID, so the pair is found by that and
    // not by addresses.
    if (std::memcmp(pair.transactionID, transactionID, sizeof pair.transactionID) != 0) continue;
    QLLog(kSockAddrPairTableLog, "HVXSockAddrPairTable_UpdatePairState - update state for [%s-%s] (%ld->%ld)",
          sockAddrPairTableText(&pair.localAddress).c_str(), sockAddrPairTableText(&pair.remoteAddress).c_str(),
          static_cast<long>(pair.state), static_cast<long>(state));
    pair.state = state;
    return 1;
  }
  QLLog(kSockAddrPairTableLog, "HVXSockAddrPairTable_UpdatePairState - found no match for transactionID %@",
        sockAddrPairTableHex(transactionID, 12));
  return 0;
}

int HVXSockAddrPairTable_AllPairsChecked(const HVXSockAddrPairTable* table) {
  if (!table) return 1;
  for (int32_t i = 0; i < table->iNumPair; ++i) {
    // Relies on the numeric order of the states: New (1) and Checking (2) are still open, while
    // Succeeded, Nominating and Nominated (3 to 5) count as checked. An empty table has nothing
    // open and gives 1.
    if (table->pairs[static_cast<size_t>(i)].state < HVXSockAddrPairStateSucceeded) return 0;
  }
  return 1;
}

int HVXSockAddrPairTable_HasNominatedPair(const HVXSockAddrPairTable* table) {
  if (!table) return 0;
  for (int32_t i = 0; i < table->iNumPair; ++i) {
    if (table->pairs[static_cast<size_t>(i)].state == HVXSockAddrPairStateNominated) return 1;
  }
  return 0;
}

int HVXSockAddrPairTable_FindNominatedPair(const HVXSockAddrPairTable* table, const uint8_t* partyID, int32_t length,
                                           uint32_t* outIfIndex, sockaddr* outLocal, socklen_t localLength,
                                           sockaddr* outRemote, socklen_t remoteLength) {
  if (!table || !partyID || length < 1) return 0;
  for (int32_t i = 0; i < table->iNumPair; ++i) {
    const HVXSockAddrPair& pair = table->pairs[static_cast<size_t>(i)];
    if (pair.state != HVXSockAddrPairStateNominated || pair.partyIDLen < 1) continue;
    // Compares over the shorter length: 8 bytes given against a stored ID of 36 are compared on
    // the first 8.
    const size_t compared = static_cast<size_t>(std::min(length, pair.partyIDLen));
    if (std::memcmp(pair.partyID, partyID, compared) != 0) continue;
    if (outIfIndex) *outIfIndex = pair.ifIndex;
    // Copies no more than the caller's buffer holds, so a short buffer receives the start of the
    // address.
    if (outLocal) std::memcpy(outLocal, &pair.localAddress, std::min<size_t>(localLength, sizeof pair.localAddress));
    if (outRemote) {
      std::memcpy(outRemote, &pair.remoteAddress, std::min<size_t>(remoteLength, sizeof pair.remoteAddress));
    }
    return 1;
  }
  return 0;
}

const HVXSockAddrPair* HVXSockAddrPairTable_FindPair(const HVXSockAddrPairTable* table, const sockaddr* local,
                                                     const sockaddr* remote) {
  if (!table || !local || !remote) return nullptr;
  for (int32_t i = 0; i < table->iNumPair; ++i) {
    if (sockAddrPairTableSameAddresses(table->pairs[static_cast<size_t>(i)], local, remote)) {
      // Points into the table's vector, so it is valid only until the table is next changed.
      return &table->pairs[static_cast<size_t>(i)];
    }
  }
  return nullptr;
}

void HVXSockAddrPair_SendBindingRequest(HVXSockAddrPair* pair, HVXUDPGlobalLinkSubLink* link, const std::optional<std::string>& cbuuid,
                                        const uint8_t* userName, int32_t userNameLength, uint16_t sendTime,
                                        const std::vector<uint8_t>* key) {
  if (!pair || !link) return;
  const uint8_t* transactionID = pair->transactionID;
  int32_t nominateCount = 0;
  // Decides from the state what kind of request goes out. New and Checking send a plain check
  // without a user name, Succeeded and Nominating send a nomination and need one, and a Nominated
  // pair sends nothing.
  switch (pair->state) {
    case HVXSockAddrPairStateNew:
      pair->state = HVXSockAddrPairStateChecking;
      // With no transaction ID given, the message supplies one, which is stored in the pair
      // further down.
      transactionID = nullptr;
      userName = nullptr;
      userNameLength = 0;
      break;
    case HVXSockAddrPairStateChecking:
      // A repeated check keeps the stored transaction ID, so a late answer to an earlier attempt
      // still finds this pair.
      userName = nullptr;
      userNameLength = 0;
      break;
    case HVXSockAddrPairStateSucceeded:
    case HVXSockAddrPairStateNominating:
      if (!userName || userNameLength < 1) {
        QLLog(kSockAddrPairTableLog, "skip regular binding request");
        return;
      }
      // The nomination also goes out under the pair's existing transaction ID. Staying in
      // Nominating is what makes SendNominateRequest repeat this pair in the next round.
      pair->state = HVXSockAddrPairStateNominating;
      nominateCount = pair->nominateCount;
      break;
    case HVXSockAddrPairStateNominated:
      QLLog(kSockAddrPairTableLog, "skip nominate binding request");
      return;
    default:
      return;
  }
  hvx::LinkPacketBufferPtr buffer(HVXLinkPacketBufferCreateWithStart(kHVXLinkPacketBufferCommandHeadroom));
  if (!buffer) return;
  HVXStunMessage message(kSockAddrPairTableBindingRequest);
  int32_t written = 0;
  if (!message.bindingRequestToBufferOutputLengthTransactionIDNominateCountUserNameUsernameLenSendTimeKeyData(
          std::span<uint8_t>(buffer->data, buffer->capacity), &written, transactionID, nominateCount, userName,
          userNameLength, sendTime, key)) {
    return;
  }
  if (!transactionID && message.transactionID()) {
    // UpdatePairState can match the response only if the ID sent is the ID kept here.
    std::memcpy(pair->transactionID, message.transactionID()->data(), sizeof pair->transactionID);
  }
  buffer->length = written;
  // The buffer carries the pair's own interface and addresses, so the request names the path it is
  // meant to test.
  buffer->localInterfaceIndex = pair->ifIndex;
  buffer->localAddress = pair->localAddress;
  buffer->remoteAddress = pair->remoteAddress;
  QLLog(kSockAddrPairTableLog, "send binding request %@ for [%s(%u)-%s].", message.description(),
        sockAddrPairTableText(&pair->localAddress).c_str(), pair->ifIndex,
        sockAddrPairTableText(&pair->remoteAddress).c_str());
  // release() gives up ownership of the buffer with the call. A failed send is only logged: the
  // pair keeps its state, and the next round sends for it again.
  const HVXLinkSendResult result = link->sendPacketBufferToDeviceUniqueIDCbuuid(buffer.release(), std::nullopt, cbuuid);
  if (result != HVXLinkSendResultSuccess) {
    QLLog(kSockAddrPairTableLog, "failed to send binding request with error (%s)", HVXLinkSendResultString(result));
  }
}

void HVXSockAddrPairTable_SendBindingRequests(HVXSockAddrPairTable* table, HVXUDPGlobalLinkSubLink* link,
                                              const std::optional<std::string>& cbuuid, uint16_t sendTime) {
  if (!table) return;
  std::vector<uint8_t> keyStorage;
  // The key is copied out once and shared by the requests of this round; keyStorage must stay
  // alive until the loop ends.
  const std::vector<uint8_t>* key = sockAddrPairTableKey(table, &keyStorage);
  for (int32_t i = 0; i < table->iNumPair; ++i) {
    HVXSockAddrPair& pair = table->pairs[static_cast<size_t>(i)];
    if (pair.state == HVXSockAddrPairStateNew || pair.state == HVXSockAddrPairStateChecking) {
      HVXSockAddrPair_SendBindingRequest(&pair, link, cbuuid, nullptr, 0, sendTime, key);
    }
  }
}

void HVXSockAddrPairTable_SendNominateRequest(HVXSockAddrPairTable* table, HVXUDPGlobalLinkSubLink* link,
                                              const std::optional<std::string>& cbuuid, const uint8_t* userName,
                                              int32_t userNameLength, uint16_t sendTime) {
  if (!table) return;
  std::vector<uint8_t> keyStorage;
  const std::vector<uint8_t>* key = sockAddrPairTableKey(table, &keyStorage);
  // Only remembered during the loop and used after it, because a later pair may already be
  // Nominating or Nominated. With pairs Succeeded, Nominating in that order, the second is
  // repeated and the first is left alone.
  HVXSockAddrPair* firstSucceeded = nullptr;
  for (int32_t i = 0; i < table->iNumPair; ++i) {
    HVXSockAddrPair& pair = table->pairs[static_cast<size_t>(i)];
    const std::string localText = sockAddrPairTableText(&pair.localAddress);
    const std::string remoteText = sockAddrPairTableText(&pair.remoteAddress);
    if (pair.state == HVXSockAddrPairStateNominating) {
      QLLog(kSockAddrPairTableLog, "Nominate connection [%s(%u)-%s].", localText.c_str(), pair.ifIndex,
            remoteText.c_str());
      HVXSockAddrPair_SendBindingRequest(&pair, link, cbuuid, userName, userNameLength, sendTime, key);
      return;
    }
    if (pair.state == HVXSockAddrPairStateNominated) {
      QLLog(kSockAddrPairTableLog, "Nominate connection [%s(%u)-%s] is done, skip.", localText.c_str(), pair.ifIndex,
            remoteText.c_str());
      return;
    }
    if (pair.state == HVXSockAddrPairStateSucceeded && !firstSucceeded) firstSucceeded = &pair;
  }
  if (!firstSucceeded) return;
  // Raised for a new nomination and not for a repeat, so repeats carry the same number. A pair's
  // first nomination therefore carries 1, the smallest count the receiving link accepts.
  ++firstSucceeded->nominateCount;
  QLLog(kSockAddrPairTableLog, "Nominate new connection [%s(%u)-%s].",
        sockAddrPairTableText(&firstSucceeded->localAddress).c_str(), firstSucceeded->ifIndex,
        sockAddrPairTableText(&firstSucceeded->remoteAddress).c_str());
  HVXSockAddrPair_SendBindingRequest(firstSucceeded, link, cbuuid, userName, userNameLength, sendTime, key);
}
