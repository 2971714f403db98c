#pragma once

namespace hvx::store {

// Installs the incoming-GUID memory and the decryption of messages from the server
// (IncomingMessageGUIDs, IncomingMessageDecryption) in hvx::Instances.
void installIncomingMessageFactories();

}  // namespace hvx::store
