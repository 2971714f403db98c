/*
 * Turns a report that resources or delivery space have become available into new runs of the local
 * delivery's account loop. The list entry points spread over priorities and classes in
 * rescanLists, the single-value ones go straight to rescanOne, and both end there. rescanOne
 * gathers accounts on the main queue, checks for room and asks the store on the priority's queue,
 * then returns to the main queue with the account list. Urgent space skips this path and goes
 * directly to the stored deliveries. The object holds no state, so whatever a later step needs
 * travels in the captured values.
 */
#include "HVXAgent/store/availability/HVXDaemonResourceAvailability.h"

#include <algorithm>
#include <set>
#include <utility>

#include "HVXAgent/accounts/api/HVXDAccount.h"
#include "HVXAgent/accounts/api/HVXDAccountController.h"
#include "HVXAgent/core/api/HVXDService.h"
#include "HVXAgent/core/api/HVXDServiceController.h"
#include "HVXAgent/core/api/HVXDaemonPriorityQueueController.h"
#include "HVXAgent/store/api/HVXDMessageStore.h"
#include "HVXAgent/store/handoff/HVXDaemonLocalDelivery.h"
#include "HVXAgent/store/handoff/HandOffLogNames.h"
#include "HVXAgent/tunneldelivery/api/HVXUTunDeliveryController.h"
#include "platform/instances/Instances.h"
#include "platform/log/LogHandle.h"
#include "platform/log/LoggingStringForArray.h"
#include "platform/log/QLLog.h"
#include "platform/log/StructuredLog.h"
#include "platform/runtime/Queue.h"

namespace hvx::store {
namespace {

constexpr hvx::LogHandle kTransportLog = OSLogHandleForTransportCategory("Daemon");

// Keeps an absent list apart from an empty one in the log: nullopt gives "(null)", an empty list
// gives "()", and {200, 100} gives "(200, 100)".
std::string numbersText(const std::optional<ResourceAvailability::Numbers>& numbers) {
  if (!numbers) return "(null)";
  std::string text = "(";
  for (size_t i = 0; i < numbers->size(); ++i) text += (i ? ", " : "") + std::to_string((*numbers)[i]);
  return text + ")";
}

// The choice depends on whether a type list is present, not on what it holds, so a present but
// empty list still takes the message-types form.
void processLocalMessages(std::shared_ptr<std::vector<std::string>> accountUUIDs, int64_t priority,
                                 uint32_t dataProtectionClass,
                                 const std::optional<ResourceAvailability::Numbers>& messageTypes) {
  if (messageTypes) {
    LocalDelivery::_processLocalMessagesWithAccountUUIDsPriorityDataProtectionClassMessageTypes(
        std::move(accountUUIDs), priority, dataProtectionClass, messageTypes);
  } else {
    LocalDelivery::_processLocalMessagesWithAccountUUIDsPriorityDataProtectionClass(std::move(accountUUIDs), priority,
                                                                                   dataProtectionClass);
  }
}

void handleUrgentSpace(const std::vector<uint32_t>& classes,
                              const std::optional<ResourceAvailability::Numbers>& messageTypes) {
  LocalDelivery::_handleSpaceBecomingAvailableForUrgentLocalMessagesWithDataProtectionClassesWithMessageTypes(
      classes, messageTypes);
}

}  // namespace

std::shared_ptr<HVXDaemonResourceAvailability> HVXDaemonResourceAvailability::create() {
  return std::make_shared<HVXDaemonResourceAvailability>();
}

// Built once on first use and alive until the process ends, so rescanLists can hold a reference to
// it. The order counts: the list is walked front to back, so 200 is submitted before 100.
const ResourceAvailability::Numbers& HVXDaemonResourceAvailability::defaultPriorities() {
  static const Numbers priorities{200, 100};
  return priorities;
}

// Walked in this order inside each priority. With both defaults the runs are (200, 1), (200, 0),
// (200, 2), (100, 1), (100, 0), (100, 2).
const ResourceAvailability::Classes& HVXDaemonResourceAvailability::defaultClasses() {
  static const Classes classes{1, 0, 2};
  return classes;
}

void HVXDaemonResourceAvailability::_resourceAvailabilityChangedForIdentifiersPrioritiesDataProtectionClasses(
    const Strings& identifiers, const std::optional<Numbers>& priorities,
    const std::optional<Classes>& dataProtectionClasses) {
  rescanLists(identifiers, priorities, dataProtectionClasses, std::nullopt, false);
}

void HVXDaemonResourceAvailability::_resourceAvailabilityChangedForIdentifiersPrioritiesDataProtectionClassesMessageTypes(
    const Strings& identifiers, const std::optional<Numbers>& priorities,
    const std::optional<Classes>& dataProtectionClasses, const std::optional<Numbers>& messageTypes) {
  // The cloud flag follows from the entry point, not from the list: with messageTypes at nullopt
  // the room check still asks about cloud space, while the store query and the account loop use
  // their forms without types.
  rescanLists(identifiers, priorities, dataProtectionClasses, messageTypes, true);
}

void HVXDaemonResourceAvailability::rescanLists(const Strings& identifiers, const std::optional<Numbers>& priorities,
                                                const std::optional<Classes>& dataProtectionClasses,
                                                const std::optional<Numbers>& messageTypes, bool overCloud) {
  QLLog(kTransportLog, "Resource availability changed, identifiers: %@ priorities %@",
        QLLoggingStringForArray(identifiers), numbersText(priorities));
  QLLog("Resource availability changed, identifiers: %@ priorities %@", QLLoggingStringForArray(identifiers),
        numbersText(priorities));
  // Null and empty both select the defaults. Both arms are lvalues, so the reference binds to the
  // caller's list or to the static one without a copy.
  const Numbers& priorityList = priorities && !priorities->empty() ? *priorities : defaultPriorities();
  const Classes& classList =
      dataProtectionClasses && !dataProtectionClasses->empty() ? *dataProtectionClasses : defaultClasses();
  for (int64_t priority : priorityList) {
    for (uint32_t dataProtectionClass : classList) {
      rescanOne(identifiers, priority, dataProtectionClass, messageTypes, overCloud);
    }
  }
}

void HVXDaemonResourceAvailability::_resourceAvailabilityChangedForIdentifiersPriorityDataProtectionClass(
    const Strings& identifiers, int64_t priority, uint32_t dataProtectionClass) {
  rescanOne(identifiers, priority, dataProtectionClass, std::nullopt, false);
}

void HVXDaemonResourceAvailability::_resourceAvailabilityChangedForIdentifiersPriorityDataProtectionClassMessageTypes(
    const Strings& identifiers, int64_t priority, uint32_t dataProtectionClass,
    const std::optional<Numbers>& messageTypes) {
  rescanOne(identifiers, priority, dataProtectionClass, messageTypes, true);
}

// One run for one priority and class. The service and account lookup happens before the hop, while
// still on the main queue; the block then works from the collected IDs and does not touch the
// account objects.
void HVXDaemonResourceAvailability::rescanOne(const Strings& identifiers, int64_t priority,
                                              uint32_t dataProtectionClass, const std::optional<Numbers>& messageTypes,
                                              bool overCloud) {
  std::shared_ptr<HVXDaemonPriorityQueueController> queues = HVXDaemonPriorityQueueController::sharedInstance();
  if (!queues) return;
  queues->assertRunningOnMain();
  // A set, because an account may turn up through more than one service and again in the store
  // query below. It is shared so that the block can go on filling it after this method has
  // returned.
  auto accounts = std::make_shared<std::set<std::string>>();
  if (!identifiers.empty()) {
    std::shared_ptr<HVXDServiceController> services = HVXDServiceController::sharedInstance();
    std::shared_ptr<HVXDAccountController> registry = HVXDAccountController::sharedInstance();
    // Without a service controller the loop runs over an empty vector. In both cases the
    // conditional yields a temporary, which the range-for keeps alive for the whole loop.
    for (const std::shared_ptr<HVXDService>& service :
         services ? services->allServices() : std::vector<std::shared_ptr<HVXDService>>()) {
      if (!service || !registry) continue;
      const std::vector<std::string> budgets = service->cadenzIdentifiers();
      bool listed = false;
      // One match is enough: a service with budgets {"a", "b"} is listed for the identifiers {"b",
      // "c"}. Once listed is true, the short circuit skips the remaining searches.
      for (const std::string& identifier : identifiers) {
        listed = listed || std::find(budgets.begin(), budgets.end(), identifier) != budgets.end();
      }
      if (!listed) continue;
      for (const std::shared_ptr<HVXDAccount>& account : registry->accountsOnService(service)) {
        if (account) accounts->insert(account->uniqueID());
      }
    }
  }
  // Without identifiers the set is still empty here and the store query alone supplies the
  // accounts; this flag tells the query which of the two cases it serves.
  const bool requiringOverrides = !identifiers.empty();
  // Everything is captured by value and the object itself is not captured, so the block depends on
  // neither the caller's arguments nor this instance staying alive. The main queue leaves the set
  // alone from here on, which is why it needs no lock.
  queues->performBlockWithPriorityPriority(
      [accounts, priority, dataProtectionClass, messageTypes, overCloud, requiringOverrides]() {
        std::shared_ptr<HVXUTunDeliveryController> tunnel = HVXUTunDeliveryController::sharedInstance();
        // A missing tunnel controller counts as no room, and the run then ends before the store is
        // queried.
        const bool room =
            tunnel && (overCloud ? tunnel->hasSpaceForCloudMessagesWithPriorityDataProtectionClass(priority,
                                                                                                   dataProtectionClass)
                                 : tunnel->hasSpaceForMessagesWithPriorityDataProtectionClass(priority,
                                                                                              dataProtectionClass));
        if (!room) {
          QLLog("No space in local delivery queues for these messages.");
          return;
        }
        const std::optional<HVXDMessageStore::Strings> waiting =
            messageTypes
                ? HVXDMessageStore::unsentNonUrgentAccountUUIDsRequiringCadenzOverridesPriorityDataProtectionClassWithMessageTypes(
                      requiringOverrides, priority, dataProtectionClass, *messageTypes)
                : HVXDMessageStore::unsentNonUrgentAccountUUIDsRequiringCadenzOverridesPriorityDataProtectionClass(
                      requiringOverrides, priority, dataProtectionClass);
        // A nullopt answer adds nothing, and the accounts gathered from the services stay. The
        // resulting list can be empty and is still handed to the account loop.
        if (waiting) accounts->insert(waiting->begin(), waiting->end());
        auto list = std::make_shared<std::vector<std::string>>(accounts->begin(), accounts->end());
        QLLog("AccountUUIDs with pending %@ messages %@", std::string(handOffPriorityName(priority)),
              QLLoggingStringForArray(*list));
        platform::Queue::main().async([list, priority, dataProtectionClass, messageTypes]() {
          processLocalMessages(list, priority, dataProtectionClass, messageTypes);
        });
      },
      static_cast<int32_t>(priority));
}

// Urgent messages take no part in the re-scan: the class goes on as a one-element list, without a
// room check or store query here, and the type filter passes through unchanged, nullopt included.
void HVXDaemonResourceAvailability::deliveryControllerHasSpaceforUrgentMessagesDataProtectionClassOfTypes(
    uint32_t dataProtectionClass, const std::optional<Numbers>& messageTypes) {
  QLLog("Alerted that local delivery controller now has space for %@ messages at class %@.", std::string("URGENT"),
        std::string(handOffClassName(dataProtectionClass)));
  handleUrgentSpace({dataProtectionClass}, messageTypes);
}

// One-element lists keep the defaults out, so a report for priority 200 and class 0 leads to a
// single rescanOne call for that pair. The empty identifiers mean that no accounts are gathered
// from services beforehand.
void HVXDaemonResourceAvailability::deliveryControllerHasSpaceforNonUrgentMessagesPriorityDataProtectionClass(
    int64_t priority, uint32_t dataProtectionClass) {
  hvx::logDebug(kTransportLog, "Alerted that local delivery controller now has space for %@ messages.",
                std::string(handOffPriorityName(priority)));
  _resourceAvailabilityChangedForIdentifiersPrioritiesDataProtectionClasses({}, Numbers{priority},
                                                                            Classes{dataProtectionClass});
}

// Covers a single pair as well, but enters through the message-types form and so ends in the cloud
// room check.
void HVXDaemonResourceAvailability::deliveryControllerHasSpaceforNonUrgentMessagesPriorityDataProtectionClassOfTypes(
    int64_t priority, uint32_t dataProtectionClass, const std::optional<Numbers>& messageTypes) {
  hvx::logDebug(kTransportLog, "Alerted that local delivery controller now has space for %@ messages.",
                std::string(handOffPriorityName(priority)));
  _resourceAvailabilityChangedForIdentifiersPrioritiesDataProtectionClassesMessageTypes(
      {}, Numbers{priority}, Classes{dataProtectionClass}, messageTypes);
}

// The lambda names the interface as its return type, so the concrete pointer from create() is
// converted to the type the factory is registered for.
void installResourceAvailabilityFactory() {
  Instances::setFactory<ResourceAvailability>(
      []() -> std::shared_ptr<ResourceAvailability> { return HVXDaemonResourceAvailability::create(); });
}

}  // namespace hvx::store
