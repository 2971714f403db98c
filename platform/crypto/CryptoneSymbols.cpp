/*
 * Builds the table that pairs the name of an exported function with its address, for code that
 * knows a function only by name. The functions have different signatures, so generic() turns each
 * pointer into one common type that fits a single array. CryptoneExportedSymbols() returns a view
 * of that array, and a caller has to restore an entry's real type before calling it.
 */
#include "platform/crypto/CryptoneSymbols.h"

#include <array>

namespace {

template <typename Function>
void (*generic(Function function))() {
  // A function pointer survives this cast and the cast back unchanged, but calling it through the
  // generic type is undefined behaviour.
  return reinterpret_cast<void (*)()>(function);
}

}  // namespace

std::span<const CryptoneSymbol> CryptoneExportedSymbols() {
  // The count is written by hand: a 22nd entry fails to compile until it is raised, while a count
  // set too high leaves trailing entries with null pointers. Being static, the array outlives
  // every span returned.
  static const std::array<CryptoneSymbol, 21> symbols = {{
      {"CRNFullIdentityCreateWithProtClass", generic(&CRNFullIdentityCreateWithProtClass)},
      {"CRNFullIdentityCreateFromData", generic(&CRNFullIdentityCreateFromData)},
      {"CRNFIAppendSerialization", generic(&CRNFIAppendSerialization)},
      {"CRNPublicIdentityCopyFromPrivate", generic(&CRNPublicIdentityCopyFromPrivate)},
      {"CRNPIAppendSerialization", generic(&CRNPIAppendSerialization)},
      {"CRNPublicIdentityCreateFromData", generic(&CRNPublicIdentityCreateFromData)},
      {"CRNFIPurgeFromKeychain", generic(&CRNFIPurgeFromKeychain)},
      {"CRNFICopyProtClass", generic(&CRNFICopyProtClass)},
      {"CRNFIUpdateProtClass", generic(&CRNFIUpdateProtClass)},
      {"CRNSignAndProtectMessage", generic(&CRNSignAndProtectMessage)},
      {"CRNVerifyAndExposeMessage", generic(&CRNVerifyAndExposeMessage)},
      {"CRNCopyProtectedMsgHash", generic(&CRNCopyProtectedMsgHash)},
      {"CRNFullIdentityCreateOTRSessionWithFlags", generic(&CRNFullIdentityCreateOTRSessionWithFlags)},
      {"CRNOTRSessionCreateFromData", generic(&CRNOTRSessionCreateFromData)},
      {"CRNOTRSAppendSerialization", generic(&CRNOTRSAppendSerialization)},
      {"CRNOTRSAppendStartPacket", generic(&CRNOTRSAppendStartPacket)},
      {"CRNOTRSAppendRestartPacket", generic(&CRNOTRSAppendRestartPacket)},
      {"CRNOTRSProcessPacket", generic(&CRNOTRSProcessPacket)},
      {"CRNOTRSGetIsReadyForMessages", generic(&CRNOTRSGetIsReadyForMessages)},
      {"CRNOTRSSignAndProtectMessage", generic(&CRNOTRSSignAndProtectMessage)},
      {"CRNOTRSVerifyAndExposeMessage", generic(&CRNOTRSVerifyAndExposeMessage)},
  }};
  return symbols;
}
