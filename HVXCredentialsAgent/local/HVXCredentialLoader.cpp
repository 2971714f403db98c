/*
 * Sets up one pending credential request: it gets a fresh ID, takes over the completion by move
 * and logs its command.
 */
#include "HVXCredentialsAgent/local/HVXCredentialLoader.h"

#include <utility>

#include "platform/guid/StringGUID.h"
#include "platform/log/LogHandle.h"
#include "platform/log/QLLog.h"

HVXCredentialLoader::HVXCredentialLoader(const hvx::ValueDictionary& command, HVXCredentialCompletion completion)
    : uniqueID_(StringGUID()), block_(std::move(completion)) {
  QLLog(OSLogHandleForHVXCategory("URLLoading"), "Creating loader with command: %@", hvx::Value(command));
}
