#pragma once

#include <functional>
#include <memory>

#include "HVXCredentialsAgent/runtime/HVXAgentDaemon.h"
#include "HVXRemoteURLConnectionAgent/HVXRemoteAgentURLLoader.h"
#include "platform/urlconnection/QLRemoteURLConnection.h"
#include "platform/value/ValueDictionary.h"

// Sends the reply of one local request (the IPC server's reply step in the agent).
using HVXRemoteURLLocalReply = std::function<void(const hvx::ValueDictionary& replyKeys)>;

// Serves one local load request on the main queue: a missing or undecodable "request" is
// answered with "error" at once; else a loader with the request's options is made, started and
// registered with `agent`, and its completion replies "resultData", "response", "error" and
// "statusCode". Every request is answered exactly once: a loader that ends without its
// completion (cancelled, or dropped unfinished) replies with an error. Returns the loader
// (null when the request was refused).
std::shared_ptr<HVXRemoteAgentURLLoader> HVXServeRemoteURLLocalRequest(
    const hvx::ValueDictionary& dictionary, HVXRemoteURLLocalReply reply,
    const platform::RemoteURLConnectionEnvironment& environment, const std::shared_ptr<HVXAgentDaemon>& agent);
