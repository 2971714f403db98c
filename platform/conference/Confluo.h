#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/error/HVXError.h"
#include "platform/runtime/Queue.h"
#include "platform/value/Data.h"
#include "platform/value/ValueDictionary.h"
#include "platform/weaklink/QLWeakLinkedClass.h"

// The conferencing engine as callers see it: an optional component of the library
// "LudrixServices", found by name (QLWeakLinkClass "Confluo" and "VQCapabilities", and the
// key symbols below). A process without the library has no engine (docs/formats.md,
// "Conferencing engine").

inline constexpr std::string_view kLudrixServicesLibraryName = "LudrixServices";
inline constexpr std::string_view kConfluoClassName = "Confluo";
inline constexpr std::string_view kVQCapabilitiesClassName = "VQCapabilities";

// Symbols of the library whose value is a key string: each is registered as a function of type
// ConfluoKeyFunction giving the key.
using ConfluoKeyFunction = const char* (*)();
inline constexpr std::string_view kConfluoInviteDataConnectionBlobSymbol = "ConfluoInviteDataConnectionBlob";
inline constexpr std::string_view kConfluoInviteDataSKEBlobSymbol = "ConfluoInviteDataSKEBlob";
inline constexpr std::string_view kConfluoInviteDataCallInfoBlobSymbol = "ConfluoInviteDataCallInfoBlob";
inline constexpr std::string_view kLDXDidStartParameterErrorSymbol = "LDXDidStartParameter_Error";
inline constexpr std::string_view kLDXDidStartParameterCallIDSymbol = "LDXDidStartParameter_CallID";
inline constexpr std::string_view kLDXDidStartParameterConnTypeSymbol = "LDXDidStartParameter_ConnType";
inline constexpr std::string_view kLDXDidStartParameterLocalUseCellSymbol = "LDXDidStartParameter_localUseCell";
inline constexpr std::string_view kLDXDidStartParameterRemoteUseCellSymbol = "LDXDidStartParameter_remoteUseCell";

// The engine's errors: domain "LDXErrorDomain"; the user info carries the detailed error under
// LDXErrorDetailedError and the engine's return code under LDXErrorReturnCode. The library's
// symbols of the same names give these keys (ConfluoKeyFunction).
inline constexpr const char* kLDXErrorDomain = "LDXErrorDomain";
inline constexpr const char* LDXErrorDetailedError = "LDXErrorDetailedError";
inline constexpr const char* LDXErrorReturnCode = "LDXErrorReturnCode";
inline constexpr std::string_view kLDXErrorDetailedErrorSymbol = "LDXErrorDetailedError";
inline constexpr std::string_view kLDXErrorReturnCodeSymbol = "LDXErrorReturnCode";
inline constexpr int64_t kLDXErrorNoSuchCall = 32001;       // the call ID is unknown or finished
inline constexpr int64_t kLDXErrorNoPeerAddress = 32002;    // the invite data names no peer
inline constexpr int64_t kLDXErrorStartTimedOut = 32003;    // the peer did not answer the hello
inline constexpr int64_t kLDXErrorSocketFailed = 32004;     // the engine has no socket

// What did-start reports, by key: numbers or an error.
using ConfluoUserInfoValue = std::variant<int64_t, HVXError>;
using ConfluoUserInfo = std::map<std::string, ConfluoUserInfoValue, std::less<>>;

// What a call may use; the session gives key exchange and DTLS, no audio and no video.
class VQCapabilities {
 public:
  bool isKeyExchangeEnabled() const { return keyExchange_; }
  void setIsKeyExchangeEnabled(bool on) { keyExchange_ = on; }
  bool isAudioEnabled() const { return audio_; }
  void setIsAudioEnabled(bool on) { audio_ = on; }
  bool isVideoEnabled() const { return video_; }
  void setIsVideoEnabled(bool on) { video_ = on; }
  bool isDTLSEnabled() const { return dtls_; }
  void setIsDTLSEnabled(bool on) { dtls_ = on; }

 private:
  bool keyExchange_ = false;
  bool audio_ = false;
  bool video_ = false;
  bool dtls_ = false;
};

class Confluo;

// The engine's callbacks, on the engine's own queue. Every method is optional.
class ConfluoDelegate {
 public:
  virtual ~ConfluoDelegate() = default;
  virtual void conferenceDidReceiveDataForCallID(Confluo&, const hvx::Data& /*data*/, uint32_t /*callID*/) {}
  virtual void conferenceDidStartSessionWithUserInfo(Confluo&, bool /*started*/, const ConfluoUserInfo& /*userInfo*/) {}
  virtual void conferenceDidStopWithCallIDError(Confluo&, uint32_t /*callID*/, const std::optional<HVXError>&) {}
};

// One engine object: any number of calls, each under the call ID it hands out.
class Confluo {
 public:
  using InviteDictionaryBlock =
      std::function<void(const std::optional<hvx::ValueDictionary>& inviteDictionary, const std::optional<HVXError>&)>;

  virtual ~Confluo() = default;

  virtual void setDelegate(std::weak_ptr<ConfluoDelegate> delegate) = 0;
  // A fresh call ID, never 0.
  virtual uint32_t initializeNewCall() = 0;
  virtual void setPeerCNCallID(const std::optional<std::string>& peerCN, uint32_t callID) = 0;
  // This side's invite dictionary of the call (its three blobs), once, on `queue`.
  virtual void inviteDictionaryForCallID(uint32_t callID, const std::optional<hvx::ValueDictionary>& remoteInviteDictionary,
                                         double nonCellularCandidateTimeout, InviteDictionaryBlock block,
                                         platform::Queue queue) = 0;
  virtual void setPeerProtocolVersionForCallID(uint32_t version, uint32_t callID) = 0;
  // False with `error` set when the call cannot start; otherwise did-start follows.
  virtual bool startConnectionWithCallID(uint32_t callID, const std::optional<hvx::ValueDictionary>& inviteData,
                                         bool isCaller, const std::optional<hvx::ValueDictionary>& relayResponseDict,
                                         bool didOriginateRelayRequest, const VQCapabilities& capabilities,
                                         std::optional<HVXError>* error) = 0;
  virtual void sendDataForCallID(const hvx::Data& data, uint32_t callID, bool encrypted) = 0;
  // did-stop follows for a call that was started.
  virtual void stopCallID(uint32_t callID) = 0;
  virtual uint32_t natType() = 0;
};

// What QLWeakLinkClass gives for "Confluo" and "VQCapabilities".
class ConfluoClass : public QLWeakLinkedClass {
 public:
  virtual std::shared_ptr<Confluo> makeConference() = 0;
};
class VQCapabilitiesClass : public QLWeakLinkedClass {
 public:
  std::shared_ptr<VQCapabilities> makeCapabilities() { return std::make_shared<VQCapabilities>(); }
};
