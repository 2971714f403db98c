/*
 * Accepts clients that ask for a named destination, builds a channel for each and joins it to one
 * of two transports. setUp creates the nexus, the virtual interface and the network agent, while
 * owners register a connect handler per destination. addClient creates the channel and calls that
 * handler; the channel is then connected through the transport thread or through a protocol
 * record. Input flows from the ring or the frames through the two read functions into the owner's
 * handlers. removeClient clears the tables first, then takes the transport down on the transport
 * thread and ends with a closing error to the owner.
 */
#include "HVXAgent/pairing/channels/HVXClientChannelManager.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "platform/crypto/SecureRandom.h"
#include "platform/instances/Instances.h"
#include "platform/log/QLLog.h"
#include "platform/netagent/SocketNetworkAgentRegistration.h"
#include "platform/nexus/DatagramBody.h"
#include "platform/nexus/SocketPairNexusController.h"
#include "platform/paths/RootDirectory.h"
#include "platform/procfs/ProcessIdentity.h"
#include "platform/runtime/Clock.h"
#include "platform/runtime/TransportThread.h"

namespace hvx::pairing {

namespace {

constexpr hvx::LogHandle kNexusManagerLog = OSLogHandleForTransportCategory("HVXNexusManager");
constexpr size_t kReceiveBufferHeadroom = 4;

const char* channelManagerYesNo(bool value) { return value ? "YES" : "NO"; }

std::string channelManagerUUIDText(const HVXClientChannelUUID& uuid) { return platform::nexusUUIDString(uuid); }

// fe80::/64 with 64 random bits from the cryptographic source as the interface identifier.
std::optional<platform::VirtualInterfaceAddress> randomLinkLocalAddress() {
  platform::VirtualInterfaceAddress address;
  address.address.s6_addr[0] = 0xFE;
  address.address.s6_addr[1] = 0x80;
  // Fills bytes 8 to 15, the lower half of the address. If the random source fails there is no
  // address at all, rather than one with a predictable identifier, and setUp carries on without
  // it.
  if (!hvx::crypto::secureRandomFill(std::span<uint8_t>(address.address.s6_addr + 8, 8))) return std::nullopt;
  address.prefixLength = 64;
  return address;
}

bool channelUUIDIsZero(const platform::NexusUUID& uuid) {
  return std::all_of(uuid.begin(), uuid.end(), [](uint8_t byte) { return byte == 0; });
}

// The platform's callbacks of an attached protocol record, on the transport thread.
void clientChannelInputAvailable(platform::FrameProtocolRecord* protocol, platform::FrameChannel* frames) {
  // The handle is the bare pointer that connectProtocolHandlerForClient stored. It keeps nothing
  // alive, so it is valid only as long as the record is detached before the channel goes.
  auto* channel = static_cast<HVXClientChannel*>(protocol->handle);
  if (!channel || !frames) return;
  // Each batch takes frames off a queue the platform refills only on this thread, so the drain
  // ends once the queue is empty.
  while (_clientChannel_read_frames(*channel, protocol, *frames)) {
  }
}

void clientChannelOutputAvailable(platform::FrameProtocolRecord* protocol, platform::FrameChannel* frames) {
  // Only logs. A write that finds no frame returns false to its caller, and nothing here tries it
  // again.
  QLLog(kNexusManagerLog, "output available for protocol %p output handler %p", static_cast<const void*>(protocol),
        static_cast<const void*>(frames));
}

// Builds the error that removeClient passes to the owner's handler together with null data. A
// present error is what sets the end of the channel apart from a packet, which comes with nullopt.
HVXError channelClosingError(const HVXClientChannelUUID& clientUUID) {
  hvx::ValueDictionary userInfo;
  userInfo.set(kHVXErrorDescriptionKey, hvx::Value("client " + channelManagerUUIDText(clientUUID) + " closed connection"));
  return HVXError(HVXClientChannelManager::kClosingErrorDomain, HVXClientChannelManager::kClosingErrorCode,
                  std::move(userInfo));
}

}  // namespace

HVXClientChannelManager::HVXClientChannelManager(Dependencies dependencies) : dependencies_(std::move(dependencies)) {}

// setUp runs after make_shared and not in the constructor because it calls weak_from_this, which
// yields an empty pointer until a shared_ptr owns the object. A manager whose setup fails is
// dropped here, so callers get a fully set up one or null.
std::shared_ptr<HVXClientChannelManager> HVXClientChannelManager::create(Dependencies dependencies) {
  auto manager = std::make_shared<HVXClientChannelManager>(std::move(dependencies));
  if (!manager->setUp()) return nullptr;
  return manager;
}

// A missing interface factory is not checked here, because setUp refuses it. The controller comes
// as a function because it takes the interface's name, which is known only once the interface
// exists.
std::shared_ptr<HVXClientChannelManager> HVXClientChannelManager::createForDaemon() {
  Dependencies dependencies;
  dependencies.interfaces = hvx::Instances::sharedInstance<platform::VirtualInterfaceFactory>();
  dependencies.makeNexusController = [](const std::string& name) {
    return std::make_shared<platform::SocketPairNexusController>(name);
  };
  dependencies.registration = std::make_shared<platform::SocketNetworkAgentRegistration>(
      platform::RootDirectory::run() / platform::SocketNetworkAgentRegistration::kSocketName);
  return create(std::move(dependencies));
}

// Built once, on the first call. Protocol records store its address, so it relies on the static
// lifetime. The memcpy writes the integer at offset 32 in the host's byte order.
const platform::FrameProtocolIdentifier& HVXClientChannelManager::protocolIdentifier() {
  static const platform::FrameProtocolIdentifier identifier = [] {
    platform::FrameProtocolIdentifier made;
    const uint32_t four = 4;
    std::memcpy(made.bytes + 32, &four, sizeof four);
    return made;
  }();
  return identifier;
}

// One table serves all the records made here; which channel a callback is for comes from the
// record's handle.
const platform::FrameProtocolCallbacks& HVXClientChannelManager::protocolCallbacks() {
  static const platform::FrameProtocolCallbacks callbacks = [] {
    platform::FrameProtocolCallbacks made;
    made.inputAvailable = clientChannelInputAvailable;
    made.outputAvailable = clientChannelOutputAvailable;
    return made;
  }();
  return callbacks;
}

// Runs the steps in order of dependency: the controller needs the interface's name, and the agent
// comes last, when the nexus and the provider that its clients will use already exist. The first
// essential step to fail returns false, and what was made so far goes with the manager that create
// drops.
bool HVXClientChannelManager::setUp() {
  if (!dependencies_.interfaces || !dependencies_.makeNexusController || !dependencies_.registration) {
    QLWarn(kNexusManagerLog, "Failed to set up the client channel manager: missing facilities");
    return false;
  }
  nexus_ = platform::UserNexus::create(kNexusName);
  if (!nexus_) {
    QLWarn(kNexusManagerLog, "Failed to create nexus %s", kNexusName);
    return false;
  }
  std::string error;
  vifRef_ = dependencies_.interfaces->create(kInterfaceName, &error);
  if (!vifRef_) {
    QLWarn(kNexusManagerLog, "Failed to create virtual interface: %@", error);
    return false;
  }
  const std::string name = vifRef_->name();
  osNexusController_ = dependencies_.makeNexusController(name);
  if (!osNexusController_) {
    QLWarn(kNexusManagerLog, "Failed to create nexus controller for interface %@", name);
    return false;
  }
  // The UUID filled in here names the provider from which connectTransportThreadForClient
  // allocates one instance per channel.
  if (int failed = osNexusController_->registerProvider(kOsNexusName, &osNexusUUID_); failed != 0) {
    QLWarn(kNexusManagerLog, "Failed to register nexus provider %s: %d", kOsNexusName, failed);
    return false;
  }
  // Packets routed into the interface are read and dropped.
  const bool handlerSet =
      vifRef_->startReading(platform::Queue::global(platform::QualityOfService::Background), [](auto) {});
  // The reader, the MTU, the address and the up state are not essential: their results are only
  // logged and setup continues.
  const bool mtuSet = vifRef_->setMTU(kInterfaceMTU) == 0;
  bool addressAdded = false;
  if (std::optional<platform::VirtualInterfaceAddress> address = randomLinkLocalAddress()) {
    addressAdded = vifRef_->addAddress(*address) == 0;
    char text[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET6, &address->address, text, sizeof text);
    // A link-local address is meaningful only together with its interface, hence the "%" and the
    // name, in the form fe80::1%name.
    interfaceAddressText_ = std::string(text) + "%" + name;
  }
  const bool neverPrimary = true;  // no interface here is ever a primary network
  const bool serviceUpdated = vifRef_->setUp(true) == 0;
  QLLog(kNexusManagerLog, "Created interface %@ for HVX Nexus %@ %@ %@ %@ %@", name, channelManagerYesNo(handlerSet),
        channelManagerYesNo(mtuSet), channelManagerYesNo(addressAdded), channelManagerYesNo(neverPrimary),
        channelManagerYesNo(serviceUpdated));
  // The agent is given a weak reference because the manager holds the agent, and a strong one back
  // would keep both alive. Its UUID and active state are set before registration, so they are in
  // place when the registration receives it.
  agent_ = std::make_shared<HVXNexusAgent>(weak_from_this());
  agent_->setAgentUUID(platform::randomNexusUUID());
  agent_->setActive(true);
  registration_ = dependencies_.registration;
  if (!registration_->registerNetworkAgent(agent_, &error)) {
    QLWarn(kNexusManagerLog, "Failed to register HVX Nexus Agent: %@", error);
    return false;
  }
  QLLog(kNexusManagerLog, "Registered HVX Nexus Agent (%p) %@ (isRegistered %@ registrationUUID %@)",
        static_cast<const void*>(agent_.get()), agent_->agentDescription(),
        channelManagerYesNo(registration_->isRegistered()), platform::nexusUUIDString(registration_->registrationUUID()));
  // Has to follow the registration, since it is the registered agent that gets attached to the
  // interface.
  if (!registration_->addNetworkAgentToInterfaceNamed(name)) {
    QLWarn(kNexusManagerLog, "Failed to add HVX Nexus Agent to interface %@", name);
    return false;
  }
  return true;
}

// The text starts without its opening bracket, which the callers' formats supply in "all handlers
// [%@". With one handler "a" and no channels the result is "a] channels []".
std::string HVXClientChannelManager::registrySummary() const {
  std::string handlers;
  for (const auto& [destination, registration] : clientChannelRegistrations_) {
    handlers += (handlers.empty() ? "" : ", ") + destination;
  }
  std::string channels;
  for (const auto& [uuid, channel] : clientChannels_) channels += (channels.empty() ? "" : ", ") + channelManagerUUIDText(uuid);
  return handlers + "] channels [" + channels + "]";
}

// A second registration of the same destination replaces the first, owner included, so this form
// also lifts an earlier owner restriction. Channels already handed out are not affected. The
// address is that of the parameter itself and serves only the log.
bool HVXClientChannelManager::registerClientChannelDestinationConnectHandler(const std::string& destination,
                                                                             ConnectHandler handler) {
  const void* address = &handler;
  clientChannelRegistrations_[destination] = Registration{std::move(handler), std::nullopt};
  QLLog(kNexusManagerLog, "registerClientChannelDestination %@ handler %p all handlers [%@", destination, address,
        registrySummary());
  return true;
}

// Like the form without an owner, but addClient will then accept only a client whose pid and start
// time both match the stored owner.
bool HVXClientChannelManager::registerClientChannelDestinationOwnerConnectHandler(const std::string& destination,
                                                                                  const HVXClientChannelOwner& owner,
                                                                                  ConnectHandler handler) {
  const void* address = &handler;
  clientChannelRegistrations_[destination] = Registration{std::move(handler), owner};
  QLLog(kNexusManagerLog, "registerClientChannelDestination %@ handler %p all handlers [%@ owner pid %d", destination,
        address, registrySummary(), static_cast<int64_t>(owner.pid));
  return true;
}

// Succeeds for an unknown destination too. The log comes before the erase, so its list still shows
// the entry being removed. Open channels to the destination stay up; only later clients find no
// handler.
bool HVXClientChannelManager::unregisterClientChannelDestination(const std::string& destination) {
  auto found = clientChannelRegistrations_.find(destination);
  const void* address = found == clientChannelRegistrations_.end() ? nullptr : &found->second.handler;
  QLLog(kNexusManagerLog, "unregisterClientChannelDestination %@ handler %p all handlers [%@", destination, address,
        registrySummary());
  if (found != clientChannelRegistrations_.end()) clientChannelRegistrations_.erase(found);
  return true;
}

// Returns true only when the client's channel was passed to a connect handler. The refusals come
// before the channel is made and leave nothing in the tables, while a client whose destination has
// no handler does leave its channel in clientChannels_ until removeClient.
bool HVXClientChannelManager::addClient(const HVXClientChannelUUID& clientUUID) {
  const std::string uuidText = channelManagerUUIDText(clientUUID);
  std::optional<platform::NetworkAgentClientPath> path = registration_->copyClientPath(clientUUID);
  if (!path) {
    QLWarn(kNexusManagerLog, "Failed to get path for client UUID %@", uuidText);
    return false;
  }
  if (path->pid == 0) {
    QLWarn(kNexusManagerLog, "Client UUID %@ has pid 0", uuidText);
    return false;
  }
  // Refers into the path, which is why setPath below is given a copy: moving the path away would
  // empty the string still needed for acceptedDestinations_, the handler call and the logs.
  const std::string& destination = path->request.host;
  const std::string endpoint = path->endpointDescription();
  const std::string processUUID = platform::nexusUUIDString(path->request.processUUID);
  QLLog(kNexusManagerLog, "Client UUID %@ requested nexus\n\t%@\n\t%@\n\t%@", uuidText, destination, endpoint,
        path->description());
  auto registration = clientChannelRegistrations_.find(destination);
  // A destination's channel belongs to one client at a time, and a destination registered with
  // its owner's identity only to that owner's processes.
  if (registration != clientChannelRegistrations_.end()) {
    // The start time guards against a reused pid: if the owner had pid 500 and exited, a new
    // process numbered 500 has another start time and is refused.
    if (registration->second.owner && (registration->second.owner->pid != path->pid ||
                                       registration->second.owner->startTime != path->startTime)) {
      QLWarn(kNexusManagerLog, "Refusing client UUID %@ for destination %@: pid %d is not its owner", uuidText,
             destination, static_cast<int64_t>(path->pid));
      return false;
    }
    // A closed channel does not block the destination, so a new client can take over before the
    // old entry is removed. The loop does not skip clientUUID itself, so a repeated request from a
    // client whose channel is still open is refused as well.
    for (const auto& [otherUUID, otherDestination] : acceptedDestinations_) {
      auto other = clientChannels_.find(otherUUID);
      if (otherDestination == destination && other != clientChannels_.end() && !other->second->closed()) {
        QLWarn(kNexusManagerLog, "Refusing client UUID %@: destination %@ has an open channel", uuidText, destination);
        return false;
      }
    }
  }
  auto channel = HVXClientChannel::create();
  channel->setCachedDataForClient(std::make_shared<::HVXClientChannel::CachedData>());
  channel->setClientReady(true);
  channel->setUUID(clientUUID);
  // The requested port selects the packet layout: port 0 gives plain datagrams, a port such as 5
  // gives datagrams preceded by metadata. Both the writers and the readers go by this one flag, so
  // it has to be set before any traffic.
  channel->setHasMetadata(path->request.port > 0);
  channel->setTransportType(path->request.dataMode == 2 ? 1 : 0);
  // The client's UUID doubles as the flow ID, which is stamped on each transmitted slot or, in
  // protocol-handler mode, copied into the record.
  channel->setFlowID(clientUUID);
  channel->setPath(*path);
  clientChannels_[clientUUID] = channel;
  if (registration == clientChannelRegistrations_.end()) {
    QLWarn(kNexusManagerLog, "Failed finding connectHandler for for destination %@ endpoint [%@] pid %d processUUID %@",
           destination, endpoint, static_cast<int64_t>(path->pid), processUUID);
    return false;
  }
  // Noted before the handler runs, so that a request for the same destination made during the call
  // already finds it taken.
  acceptedDestinations_[clientUUID] = destination;
  ConnectHandler handler = registration->second.handler;  // the handler may unregister itself
  handler(destination, channel);
  QLLog(kNexusManagerLog, "Created channel object %p for destination %@ endpoint [%@] pid %d processUUID %@",
        static_cast<const void*>(channel.get()), destination, endpoint, static_cast<int64_t>(path->pid), processUUID);
  return true;
}

// Connects a channel through a socket served by the transport thread: allocate an instance, bind
// its two ports, open the daemon's end, send the client its end, then watch the socket. The
// channel must have been prepared by addClient, and one that already has either transport is
// refused, so the two modes exclude each other.
bool HVXClientChannelManager::connectTransportThreadForClient(const std::shared_ptr<::HVXClientChannel>& given) {
  auto channel = std::dynamic_pointer_cast<HVXClientChannel>(given);
  if (!channel || !channel->clientReady() || !channel->path()) {
    QLWarn(kNexusManagerLog, "connectTransportThreadForClient: channel %p has no client",
           static_cast<const void*>(given.get()));
    return false;
  }
  if (channel->osChannel() || channel->nwChannel()) {
    QLWarn(kNexusManagerLog, "connectTransportThreadForClient: channel %p is connected already",
           static_cast<const void*>(given.get()));
    return false;
  }
  platform::NexusUUID instance{};
  if (int failed = osNexusController_->allocProviderInstance(osNexusUUID_, &instance); failed != 0) {
    QLWarn(kNexusManagerLog, "Failed to allocate a provider instance: %d", failed);
    return false;
  }
  // Undoes the allocation on the failure paths up to and including the assignment.
  auto freeInstance = [&] { osNexusController_->freeProviderInstance(instance); };
  // One fresh key per connection ties the two ends together: both port bindings, the daemon's
  // channel attributes and the assignment sent to the client carry the same value.
  const platform::NexusUUID key = platform::randomNexusUUID();
  if (int failed = osNexusController_->bindProviderInstance(instance, platform::NexusController::kDaemonPort, ::getpid(),
                                                           key);
      failed != 0) {
    QLWarn(kNexusManagerLog, "Failed to bind port 1 of instance %@ to the daemon: %d", platform::nexusUUIDString(instance),
           failed);
    freeInstance();
    return false;
  }
  const platform::NetworkAgentClientPath& path = *channel->path();
  if (int failed =
          osNexusController_->bindProviderInstance(instance, platform::NexusController::kClientPort, path.pid, key);
      failed != 0) {
    QLWarn(kNexusManagerLog, "Failed to bind port 0 of instance %@ to pid %d processUUID %@: %d",
           platform::nexusUUIDString(instance), static_cast<int64_t>(path.pid),
           platform::nexusUUIDString(path.request.processUUID), failed);
    freeInstance();
    return false;
  }
  channel->setNexusInstance(instance);
  platform::NexusChannelAttributes attributes{key, false};
  channel->setOsChannelAttributes(attributes);
  int failed = 0;
  std::unique_ptr<platform::NexusChannel> osChannel =
      osNexusController_->openChannel(instance, platform::NexusController::kDaemonPort, attributes, &failed);
  // Taken only if the daemon's end opened; otherwise `failed` keeps the error of openChannel for
  // the log below.
  hvx::UniqueFd clientEnd =
      osChannel ? osNexusController_->takeClientEnd(instance, platform::NexusController::kClientPort, key, &failed)
                : hvx::UniqueFd();
  if (!osChannel || !clientEnd) {
    QLWarn(kNexusManagerLog, "Failed to open the channel of instance %@: %d", platform::nexusUUIDString(instance), failed);
    channel->setOsChannelAttributes(std::nullopt);
    freeInstance();
    return false;
  }
  // Read before the move empties osChannel, since the socket registration further down needs the
  // number.
  const int fd = osChannel->fd();
  channel->setOsChannel(std::move(osChannel));
  platform::NexusAssignment assignment{instance, platform::NexusController::kClientPort, key};
  // The daemon's end is already in the channel when the client learns of its own. On failure that
  // end is dropped before its instance is freed, and the channel is left unconnected, so the check
  // at the top would admit another attempt.
  if (!registration_->sendAssignNexusData(channel->uuid(), assignment, std::move(clientEnd))) {
    QLWarn(kNexusManagerLog, "Failed to assign nexus instance %@ to client %@", platform::nexusUUIDString(instance),
           channelManagerUUIDText(channel->uuid()));
    channel->setOsChannel(nullptr);
    channel->setOsChannelAttributes(std::nullopt);
    freeInstance();
    return false;
  }
  // The callbacks hold the channel weakly, because the transport thread's entry would otherwise
  // keep it alive by itself.
  std::weak_ptr<HVXClientChannel> weak = channel;
  bool added = HVXTransportThreadAddSocket(
      fd,
      [weak] {
        if (auto held = weak.lock()) _clientChannel_read_datagrams(held);
      },
      [weak, fd] {
        auto held = weak.lock();
        if (!held) return;
        // Waiting slots go before the handler adds new ones, which keeps the packets in order and
        // frees room. The handler called next is a copy, so it may replace itself while it runs.
        const bool stillWaiting = held->resendWaitingTransmitSlots();
        if (HVXClientChannelWriteHandler handler = held->writeHandler()) {
          handler();
        } else if (!stillWaiting) {
          // Left armed with nothing to write, a writable socket would keep calling back. While
          // slots still wait it stays armed: with 3 waiting and 2 accepted, this callback must run
          // again for the third.
          QLLog(kNexusManagerLog, "clientChannel %@ has no write handler - suspend", held->description());
          HVXTransportThreadSuspendSocket(fd, kHVXTransportDirectionWrite);
        }
      });
  if (!added) {
    // The client has been sent its end by now, so the instance is not freed here; the channel
    // keeps it, and removeClient takes both down.
    QLWarn(kNexusManagerLog, "Failed to add the channel of instance %@ to the transport thread",
           platform::nexusUUIDString(instance));
    return false;
  }
  return true;
}

// Connects through frames of the user nexus rather than a watched socket. The channel is changed
// only in the last step, so an earlier failure leaves it unconnected, and the local record is
// freed on return.
bool HVXClientChannelManager::connectProtocolHandlerForClient(const std::shared_ptr<::HVXClientChannel>& given) {
  auto channel = std::dynamic_pointer_cast<HVXClientChannel>(given);
  if (!channel || !channel->clientReady() || !channel->path()) {
    QLWarn(kNexusManagerLog, "connectProtocolHandlerForClient: channel %p has no client",
           static_cast<const void*>(given.get()));
    return false;
  }
  if (channel->nwChannel() || channel->osChannel()) {
    QLWarn(kNexusManagerLog, "connectProtocolHandlerForClient: channel %p is connected already",
           static_cast<const void*>(given.get()));
    return false;
  }
  // 1. The protocol record, pointing at the shared tables.
  auto protocol = std::make_unique<platform::FrameProtocolRecord>();
  protocol->identifier = &protocolIdentifier();
  protocol->callbacks = &protocolCallbacks();
  std::memcpy(protocol->flowID, channel->flowID().data(), sizeof protocol->flowID);
  // The record ends up owned by this same channel, so a bare pointer back avoids a cycle. It must
  // not be used once the channel is gone, which is why the destructor and removeClient detach the
  // record.
  protocol->handle = channel.get();
  // 2. A platform channel to a new instance of the nexus; its input is delivered on the
  // transport thread, where the channel lives.
  int failed = 0;
  std::shared_ptr<platform::FrameChannel> frames = nexus_->openChannel(platform::transportQueue(), &failed);
  if (!frames) {
    QLWarn(kNexusManagerLog, "Failed to open a channel to nexus %s: %d", kNexusName, failed);
    return false;
  }
  // 3. Its instance and key.
  const platform::NexusUUID instance = frames->instance();
  const platform::NexusUUID key = frames->key();
  // 4. The client port belongs to the client's process.
  const platform::NetworkAgentClientPath& path = *channel->path();
  const platform::NexusUUID& processUUID = path.request.processUUID;
  // A request without a process UUID carries zeros; nullopt then tells the bind that there is
  // none, leaving the pid and the key to identify the client.
  const std::optional<platform::NexusUUID> givenProcessUUID =
      channelUUIDIsZero(processUUID) ? std::nullopt : std::optional<platform::NexusUUID>(processUUID);
  if ((failed = frames->bindClientPort(path.pid, givenProcessUUID, key)) != 0) {
    QLWarn(kNexusManagerLog, "Failed to bind the client port of instance %@ to pid %d processUUID %@: %d",
           platform::nexusUUIDString(instance), static_cast<int64_t>(path.pid),
           platform::nexusUUIDString(processUUID), failed);
    frames->close();
    return false;
  }
  // 5. The record takes the channel's input.
  if (!frames->attachInputHandler(protocol.get())) {
    QLWarn(kNexusManagerLog, "Failed to attach the protocol of channel %p to instance %@",
           static_cast<const void*>(channel.get()), platform::nexusUUIDString(instance));
    frames->close();
    return false;
  }
  // 6. The client learns its instance, port and key, with its end of the channel.
  hvx::UniqueFd clientEnd = frames->takeClientEnd(key, &failed);
  platform::NexusAssignment assignment{instance, platform::FrameChannel::kClientPort, key};
  if (!clientEnd || !registration_->sendAssignNexusData(channel->uuid(), assignment, std::move(clientEnd))) {
    QLWarn(kNexusManagerLog, "Failed to assign nexus instance %@ to client %@", platform::nexusUUIDString(instance),
           channelManagerUUIDText(channel->uuid()));
    // The attachment has to be undone by hand: `protocol` is freed when the function returns, and
    // the platform would be left with a dangling record.
    frames->detachInputHandler(protocol.get());
    frames->close();
    return false;
  }
  // 7. The channel keeps them.
  channel->setNexusInstance(instance);
  channel->setNwChannel(frames);
  // Moving the unique_ptr leaves the record at the same address, the one the platform was given
  // when it was attached.
  channel->setClientProtocol(std::move(protocol));
  QLLog(kNexusManagerLog, "Connected to protocol handler channel object %p for nexus instance [%s]",
        static_cast<const void*>(frames.get()), platform::nexusUUIDString(instance).c_str());
  return true;
}

// Takes the client out of both tables at once, so that lookups no longer find it and its
// destination is free for the next one, then leaves the transport to a block on the transport
// thread. The block's own shared_ptr keeps the channel alive after the erase. An unknown UUID is
// ignored, so a second call does nothing.
void HVXClientChannelManager::removeClient(const HVXClientChannelUUID& clientUUID) {
  auto found = clientChannels_.find(clientUUID);
  if (found == clientChannels_.end()) return;
  std::shared_ptr<HVXClientChannel> channel = found->second;
  clientChannels_.erase(found);
  acceptedDestinations_.erase(clientUUID);
  if (channel->nwChannel()) {
    // Protocol-handler mode: no input reaches the record once it is detached, and later writes
    // find no platform channel.
    HVXTransportThreadAddSyncBlock([channel, clientUUID](bool cancelled) {
      // A cancelled block touches nothing; the channel's destructor then detaches the record and
      // closes the platform channel when the last reference goes.
      if (cancelled) return;
      std::shared_ptr<platform::FrameChannel> frames = channel->nwChannel();
      if (!frames) return;
      if (platform::FrameProtocolRecord* protocol = channel->clientProtocol()) frames->detachInputHandler(protocol);
      frames->close();
      channel->setNwChannel(nullptr);
      channel->setClosed();
      // Told last, when closed() is already true and the platform channel is gone, so a handler
      // that tries to send gets a plain false. There is no call if invalidate() has cleared the
      // handler.
      if (HVXClientChannelReadHandler handler = channel->readHandler()) {
        handler(nullptr, 0, nullptr, 0, channelClosingError(clientUUID));
      }
    });
    return;
  }
  if (!channel->osChannel()) return;  // never connected: only the table knew it
  // The block holds the controller itself, so freeing the instance does not depend on the manager
  // still existing.
  std::shared_ptr<platform::NexusController> controller = osNexusController_;
  HVXTransportThreadAddSyncBlock([channel, controller, clientUUID](bool cancelled) {
    if (cancelled) return;
    // The socket leaves the transport thread before setOsChannel(nullptr) drops the channel that
    // owns it; a descriptor still watched could fire for a closed or reused number. The instance
    // is freed only after its channel is gone.
    if (platform::NexusChannel* osChannel = channel->osChannel()) HVXTransportThreadRemoveSocket(osChannel->fd());
    channel->setOsChannel(nullptr);
    channel->setOsChannelAttributes(std::nullopt);
    controller->freeProviderInstance(channel->nexusInstance());
    channel->setClosed();
    if (HVXClientChannelPacketBufferHandler handler = channel->packetBufferHandler()) {
      handler(nullptr, nullptr, 0, channelClosingError(clientUUID));
    }
  });
}

// Null for a UUID that is not in the table, which includes a client already removed.
std::shared_ptr<HVXClientChannel> HVXClientChannelManager::channelForClient(const HVXClientChannelUUID& clientUUID) const {
  auto found = clientChannels_.find(clientUUID);
  return found == clientChannels_.end() ? nullptr : found->second;
}

// Copies each slot available at entry into a new packet buffer and hands it to the packet-buffer
// handler, which then owns it. Malformed, empty and oversized slots are logged and skipped, yet
// still consumed, because the ring is advanced by the whole count at the end.
void _clientChannel_read_datagrams(const std::shared_ptr<HVXClientChannel>& channel) {
  platform::NexusChannel* osChannel = channel->osChannel();
  if (!osChannel) return;
  const bool timed = channel->verboseFunctionalLogging() || channel->verbosePerformanceLogging();
  const double started = timed ? platform::Clock::monotonicNow() : 0;
  platform::ReceiveSlotRing& ring = osChannel->rxRing();
  // The count is taken once, so the loop is bounded even if the client keeps sending; slots that
  // arrive meanwhile are left for a later call.
  const uint32_t available = ring.availableSlots();
  if (available == 0) {
    QLLog(kNexusManagerLog, "_clientChannel_read_datagrams gave no slots to read");
    // The client's end is gone: stop reading until the agent reports the close.
    if (ring.peerClosed()) HVXTransportThreadSuspendSocket(osChannel->fd(), kHVXTransportDirectionRead);
    return;
  }
  const bool hasMetadata = channel->hasMetadata();
  for (uint32_t index = 0; index < available; ++index) {
    const double slotStarted = timed ? platform::Clock::monotonicNow() : 0;
    const platform::NexusSlot& slot = ring.slot(index);
    // `buffer` owns the memory until release(), so each `continue` below also frees it.
    hvx::LinkPacketBufferPtr buffer(HVXLinkPacketBufferCreateWithStart(kReceiveBufferHeadroom));
    if (!buffer) continue;
    // Both bounds matter for the memcpy: the first protects the destination, the second the
    // source.
    if (slot.length > buffer->capacity || slot.length > slot.bytes.size()) {
      QLWarn(kNexusManagerLog, "channel has too much data in slot %d length %u", int64_t{index}, uint64_t{slot.length});
      continue;
    }
    if (slot.length == 0) {
      QLWarn(kNexusManagerLog, "channel has no data in slot %d", int64_t{index});
      continue;
    }
    std::memcpy(buffer->data, slot.bytes.data(), slot.length);
    buffer->length = slot.length;
    const uint8_t* metadata = nullptr;
    uint32_t metadataSize = 0;
    if (hasMetadata) {
      // Parses the copy and not the slot, so that the metadata pointer stays valid as long as the
      // buffer does, even after the ring has moved on.
      std::optional<platform::DatagramBodyParts> parts =
          platform::parseDatagramBody(std::span<const uint8_t>(buffer->data, slot.length), true);
      if (!parts) {
        if (slot.length < platform::kDatagramBodyPrefixBytes) {
          QLWarn(kNexusManagerLog, "data should have metadata but not enough bytes (%lu)", uint64_t{slot.length});
        }
        QLWarn(kNexusManagerLog, "cannot parse slot %d hasMetadata %@ length %ld", int64_t{index}, "YES",
               int64_t{slot.length});
        continue;
      }
      metadataSize = static_cast<uint32_t>(parts->metadata.size());
      metadata = metadataSize > 0 ? parts->metadata.data() : nullptr;
      // Steps past the prefix and the metadata without copying; data and capacity change together
      // so that the end of the buffer stays put. With a 20-byte slot and 3 bytes of metadata, the
      // length drops to 17 less the prefix bytes, and a result of 0 is still delivered. The
      // metadata remains in the same allocation, just before the data.
      const size_t prefix = platform::kDatagramBodyPrefixBytes + metadataSize;
      buffer->data += prefix;
      buffer->capacity -= prefix;
      buffer->length -= static_cast<int64_t>(prefix);
    }
    const double parsed = timed ? platform::Clock::monotonicNow() : 0;
    // Read before release(), as the handler may free the buffer and the log below still wants the
    // size.
    const uint64_t dataBytes = static_cast<uint64_t>(buffer->length);
    HVXClientChannelPacketBufferHandler handler = channel->packetBufferHandler();
    if (!handler) continue;  // dropped; the buffer goes with `buffer`
    handler(buffer.release(), metadata, metadataSize, std::nullopt);
    if (timed) {
      QLLog(kNexusManagerLog,
            "_clientChannel_read_datagrams got slot %lu data %lu metadata %lu packetBufferHandler %p slotParseTime "
            "%0.6lf handlerCallTime %0.6lf",
            uint64_t{index}, dataBytes, uint64_t{metadataSize}, static_cast<const void*>(&handler),
            parsed - slotStarted, platform::Clock::monotonicNow() - parsed);
    }
    // `ring` refers into the kernel channel, so after a teardown neither the next slot nor the
    // advance below may be touched.
    if (!channel->osChannel()) return;  // the handler tore the channel down
  }
  // A single advance for the whole batch leaves the slots in place while the loop reads them. With
  // 8 available and 2 skipped as empty, it still moves by 8.
  if (int error = ring.advance(available); error != 0) {
    QLWarn(kNexusManagerLog, "_clientChannel_read_datagrams advancing the receive ring failed: %d", error);
  }
  ring.sync();
  if (timed) {
    QLLog(kNexusManagerLog, "_clientChannel_read_datagrams processed %lu slots total time %0.6lf", uint64_t{available},
          platform::Clock::monotonicNow() - started);
  }
}

// Handles one batch and tells the caller whether to ask for another: true after any batch with
// frames, even if they were malformed or refused, false when there is no read handler or no frame.
// Without a handler the frames are not even asked for.
bool _clientChannel_read_frames(HVXClientChannel& channel, platform::FrameProtocolRecord* protocol,
                                platform::FrameChannel& frames) {
  // A copy, so the batch goes on with the same handler even if that handler replaces or clears
  // itself while running.
  HVXClientChannelReadHandler readHandler = channel.readHandler();
  if (!readHandler) {
    QLLog(kNexusManagerLog, "input available from client (handle %p) but no readHandler",
          static_cast<const void*>(&channel));
    return false;
  }
  const bool functional = channel.verboseFunctionalLogging();
  const bool performance = channel.verbosePerformanceLogging();
  const double asked = functional || performance ? platform::Clock::monotonicNow() : 0;
  platform::FrameBatch batch;
  if (frames.getInputFrames(protocol, 1, 0, HVXClientChannelManager::kMostInputFramesPerBatch, &batch) == 0) {
    QLLog(kNexusManagerLog, "input available from client (handle %p) but no frames", static_cast<const void*>(&channel));
    return false;
  }
  const double got = functional || performance ? platform::Clock::monotonicNow() : 0;
  const bool hasMetadata = channel.hasMetadata();
  for (platform::Frame& frame : batch) {
    std::span<uint8_t> bytes = frame.unclaimedBytes();
    const uint32_t unclaimed = frame.unclaimedLength();
    const uint8_t* datagram = bytes.data();
    uint32_t datagramSize = unclaimed;
    const uint8_t* metadata = nullptr;
    uint32_t metadataSize = 0;
    if (hasMetadata) {
      if (unclaimed < platform::kDatagramBodyPrefixBytes) {
        QLWarn(kNexusManagerLog, "frame from client (handle %p) has %u bytes, too few for its metadata length",
               static_cast<const void*>(&channel), uint64_t{unclaimed});
        // A skipped frame is finalized too, with false, so that each frame of the batch is
        // finalized once whichever path it takes.
        frames.finalizeInputFrame(frame, false);
        continue;
      }
      // The length is big-endian: bytes 01 02 give 258. It comes from the client, so it is checked
      // against the frame's size before any pointer is derived from it; without that check the
      // subtraction for datagramSize could wrap round to a huge value.
      metadataSize = (uint32_t{bytes[0]} << 8) | bytes[1];
      if (metadataSize + platform::kDatagramBodyPrefixBytes > unclaimed) {
        QLWarn(kNexusManagerLog, "frame from client (handle %p) has metadata %u longer than its %u bytes",
               static_cast<const void*>(&channel), uint64_t{metadataSize}, uint64_t{unclaimed});
        frames.finalizeInputFrame(frame, false);
        continue;
      }
      metadata = metadataSize > 0 ? bytes.data() + platform::kDatagramBodyPrefixBytes : nullptr;
      // With 258 bytes of metadata in a 300-byte frame, the datagram gets 42 bytes less the
      // prefix. Metadata that fills the frame exactly leaves a size of 0, which is still passed
      // on.
      datagram = bytes.data() + platform::kDatagramBodyPrefixBytes + metadataSize;
      datagramSize = unclaimed - metadataSize - static_cast<uint32_t>(platform::kDatagramBodyPrefixBytes);
    }
    if (functional) {
      QLLog(kNexusManagerLog, "processing data (total %lu) from client (handle %p) getInputFrameTime %0.6lf [%013.6lf]",
            uint64_t{unclaimed}, static_cast<const void*>(&channel), got - asked, platform::Clock::monotonicNow());
    }
    const double handing = performance ? platform::Clock::monotonicNow() : 0;
    // The pointers lead into the frame, which is finalized right after the call, so the handler
    // has to copy whatever it wants to keep.
    const bool taken = readHandler(datagram, datagramSize, metadata, metadataSize, std::nullopt);
    const double handed = performance ? platform::Clock::monotonicNow() : 0;
    frames.finalizeInputFrame(frame, taken);
    if (performance) {
      QLLog(kNexusManagerLog,
            "processed data %u metadata %u from client (handle %p) readHandler %@ protocol %p output handler %p "
            "readHandlerTime %0.6lf finalizeTime %0.6lf",
            uint64_t{datagramSize}, uint64_t{metadataSize}, static_cast<const void*>(&channel),
            channelManagerYesNo(taken), static_cast<const void*>(protocol),
            static_cast<const void*>(protocol->outputHandler), handed - handing,
            platform::Clock::monotonicNow() - handed);
    }
  }
  return true;
}

}  // namespace hvx::pairing
