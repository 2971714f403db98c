#pragma once

#include <span>

#include "platform/crypto/CRNOTRSession.h"
#include "platform/crypto/Cryptone.h"

// The functions the message-protection library exports by name, for the weak-link registry
// (`QLWeakLinkSymbol("CRNFullIdentityCreateFromData", "Cryptone")`). The registry keeps each
// address as a generic function pointer; a caller casts it back to the type named below.
struct CryptoneSymbol {
  const char* name;
  void (*function)();
};

// Every exported function, each name once, in no particular order. Any thread.
std::span<const CryptoneSymbol> CryptoneExportedSymbols();

// The library name the registry files these under.
inline constexpr const char* kCryptoneLibraryName = "Cryptone";

// The type each symbol casts back to, e.g.
//   auto create = reinterpret_cast<CRNFullIdentityCreateFromDataFunction>(symbol);
using CRNFullIdentityCreateWithProtClassFunction = decltype(&CRNFullIdentityCreateWithProtClass);
using CRNFullIdentityCreateFromDataFunction = decltype(&CRNFullIdentityCreateFromData);
using CRNFIAppendSerializationFunction = decltype(&CRNFIAppendSerialization);
using CRNPublicIdentityCopyFromPrivateFunction = decltype(&CRNPublicIdentityCopyFromPrivate);
using CRNPIAppendSerializationFunction = decltype(&CRNPIAppendSerialization);
using CRNPublicIdentityCreateFromDataFunction = decltype(&CRNPublicIdentityCreateFromData);
using CRNFIPurgeFromKeychainFunction = decltype(&CRNFIPurgeFromKeychain);
using CRNFICopyProtClassFunction = decltype(&CRNFICopyProtClass);
using CRNFIUpdateProtClassFunction = decltype(&CRNFIUpdateProtClass);
using CRNSignAndProtectMessageFunction = decltype(&CRNSignAndProtectMessage);
using CRNVerifyAndExposeMessageFunction = decltype(&CRNVerifyAndExposeMessage);
using CRNCopyProtectedMsgHashFunction = decltype(&CRNCopyProtectedMsgHash);
using CRNFullIdentityCreateOTRSessionWithFlagsFunction = decltype(&CRNFullIdentityCreateOTRSessionWithFlags);
using CRNOTRSessionCreateFromDataFunction = decltype(&CRNOTRSessionCreateFromData);
using CRNOTRSAppendSerializationFunction = decltype(&CRNOTRSAppendSerialization);
using CRNOTRSAppendStartPacketFunction = decltype(&CRNOTRSAppendStartPacket);
using CRNOTRSAppendRestartPacketFunction = decltype(&CRNOTRSAppendRestartPacket);
using CRNOTRSProcessPacketFunction = decltype(&CRNOTRSProcessPacket);
using CRNOTRSGetIsReadyForMessagesFunction = decltype(&CRNOTRSGetIsReadyForMessages);
using CRNOTRSSignAndProtectMessageFunction = decltype(&CRNOTRSSignAndProtectMessage);
using CRNOTRSVerifyAndExposeMessageFunction = decltype(&CRNOTRSVerifyAndExposeMessage);
