#pragma once

#include <optional>
#include <span>
#include <string>

#include "platform/value/Data.h"

namespace hvx::store {

// The decrypted descriptor of an uploaded attachment: the dictionary of the (optionally
// compressed) bytes, else of the bytes as they are, and its three fields as strings. A field
// is present only when it is a non-empty string (the signature only when it is even-length
// hexadecimal text). Pure; any thread.
struct IncomingAttachmentDescriptor {
  std::optional<std::string> url;        // "xbls-url"
  std::optional<hvx::Data> signature;    // "xbls-signature-hex", decoded
  std::optional<std::string> owner;      // "xbls-owner"
  bool decoded = false;                  // the bytes held a dictionary

  bool complete() const { return url && signature && owner; }

  static IncomingAttachmentDescriptor fromDecryptedBytes(std::span<const uint8_t> bytes);
};

}  // namespace hvx::store
