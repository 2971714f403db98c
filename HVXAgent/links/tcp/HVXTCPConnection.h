#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

#include "HVXAgent/links/api/HVXLinkSendResult.h"
#include "HVXAgent/links/api/LinkTraffic.h"
#include "HVXAgent/links/tcp/HVXNetBuffer.h"
#include "platform/base/UniqueFunction.h"
#include "platform/foundation/HVXLinkPacketBuffer.h"

class HVXTCPLink;

// A snapshot of one TCP link's traffic totals.
struct HVXTCPLinkCounter_ {
  uint64_t _totalBytesSent = 0;
  uint64_t _totalPacketsSent = 0;
  uint64_t _totalBytesReceived = 0;
  uint64_t _totalPacketsReceived = 0;
};

// Record states of a connection.
enum : int32_t {
  kHVXTCPRecordStatePlain = 0,
  kHVXTCPRecordStateAwaitingHelloDone = 1,
  kHVXTCPRecordStateSecondFlightSent = 6,
  kHVXTCPRecordStateChangeCipherSpec = 7,
  kHVXTCPRecordStateEstablished = 8,
};

// The receive buffer: 16384 bytes, with the headroom every received packet has in front of it.
inline constexpr size_t kHVXTCPReceiveBufferSize = 16384;
inline constexpr size_t kHVXTCPReceiveHeadroom = 15;
// Below this much free space the receive buffer is compacted before a read.
inline constexpr size_t kHVXTCPCompactThreshold = 1024;

using HVXTCPConnectionCompletion = hvx::UniqueFunction<void(int error)>;

// One outgoing TCP connection of a link. The record is shared by its references: one for the
// link's list and one while a received packet (or a socket handler) is running; the last one
// dropped frees it. Touched only on the transport thread.
struct HVXTCPConnection_ {
  int socket = -1;                    // -1 once invalidated
  bool connected = false;             // data may be written
  bool connecting = false;            // the asynchronous connect has not completed yet
  bool invalidated = false;           // closed: buffers freed, no socket
  uint32_t references = 0;
  int32_t recordState = kHVXTCPRecordStatePlain;
  HVXNetBuffer_* receiveBuffer = nullptr;
  sockaddr_storage localAddress{};
  sockaddr_storage remoteAddress{};
  HVXLinkPacketBuffer* receiveView = nullptr;  // points into receiveBuffer for each delivered packet
  HVXLinkPacketBuffer* pendingPacket = nullptr;
  LinkTraffic* traffic = nullptr;     // the link's, shared by its connections
  HVXTCPConnection_* next = nullptr;
  HVXTCPLink* link = nullptr;          // not retained
  HVXTCPConnectionCompletion completionHandler;
  size_t recordRemaining = 0;          // record mode: packet-area bytes of the current data record
};

// Allocates a record (references 1) with its receive buffer and view, no socket; none when
// memory is short. Used by HVXTCPLink::connect and by tests that feed bytes straight in.
HVXTCPConnection_* HVXTCPConnectionAllocate(HVXTCPLink* link, LinkTraffic* traffic, bool recordMode);

// Binds `socket` to `localAddress` (updated in place to the address bound): ports P .. P +
// portRange in turn, then one system-chosen port; P = 0 binds once on a system-chosen port.
// IPv6 sockets are made IPv6-only first. False when every bind failed.
bool HVXTCPConnectionBind(int socket, sockaddr_storage* localAddress, uint16_t portRange);

// Write readiness while connecting: reads the socket's pending error and finishes the connect.
void HVXTCPConnectionConnectCompleted(HVXTCPConnection_* connection);
// The TCP connection is up: the opening flight (record mode) or ready for data (plain mode).
void HVXTCPConnectionConnectDone(HVXTCPConnection_* connection);
// Read readiness: reads what arrived and hands up every complete packet.
void HVXTCPConnectionRead(HVXTCPConnection_* connection);
// Hands up every complete packet already in the receive buffer, each before the next is cut.
// False when the connection was destroyed on the way (the pointer is then gone).
bool HVXTCPConnectionProcessBuffered(HVXTCPConnection_* connection);
// Write readiness: writes the pending packet again.
void HVXTCPConnectionWritable(HVXTCPConnection_* connection);
// Writes `packet` (see HVXTCPLink's send). `*taken` is set when the connection kept the buffer
// as its pending packet.
HVXLinkSendResult HVXTCPConnectionWrite(HVXTCPConnection_* connection, HVXLinkPacketBuffer* packet, bool* taken);
// One write of a fixed flight; anything short of all of it closes the connection. False then.
bool HVXTCPConnectionSmallWrite(HVXTCPConnection_* connection, const uint8_t* bytes, size_t length);

// Closes the connection: buffers and view freed, pending packet released, the socket removed
// and closed. A completion handler not yet called is called with `error`. The record stays
// until its last reference goes.
void HVXTCPConnectionInvalidate(HVXTCPConnection_* connection, int error);
// Drops one reference; the last one invalidates and frees the record. True when it was freed.
bool HVXTCPConnectionRelease(HVXTCPConnection_* connection);
// Invalidates and frees the record whatever its references.
void HVXTCPConnectionDestroy(HVXTCPConnection_* connection);
