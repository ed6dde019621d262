// The events the service and its helpers report where administrators look
// for a service's troubles: the Application event log on Windows (each kind
// with a number of its own in the service program's message table,
// platform/win/service_events.mc), the journal on Linux.
#pragma once

#include <cstdint>
#include <string>

namespace vyr {

/// One kind of event. The value is the event's number as event viewers show
/// it; platform/win/service_events.mc holds the same numbers.
enum class ServiceEvent : uint16_t {
  kServiceStarted = 1,
  kServiceStopped = 2,
  kModemResetRequested = 3,
  kPcResetRequested = 4,
  kPcResetBudgetSpent = 5,
  kLogUnusable = 6,
  kStateFolderReplaced = 7,
  kGuardianFailed = 8,
  kControlsRefused = 9,
  kNotStartedByManager = 10,
  kGuardianStartedWithoutLock = 11,
  kLogCopyRefused = 12,
};

enum class EventType : uint8_t { kInformation = 1, kWarning = 2, kError = 3 };

struct ServiceEventKind {
  ServiceEvent event;
  EventType type;
  const char* name;  // for test output
};

/// Every kind of event with its type: the one list that the reporting, the
/// message table's check and the tests go by.
inline constexpr ServiceEventKind kServiceEvents[] = {
    {ServiceEvent::kServiceStarted, EventType::kInformation, "service started"},
    {ServiceEvent::kServiceStopped, EventType::kInformation, "service stopped"},
    {ServiceEvent::kModemResetRequested, EventType::kWarning, "modem reset requested"},
    {ServiceEvent::kPcResetRequested, EventType::kWarning, "PC reset requested"},
    {ServiceEvent::kPcResetBudgetSpent, EventType::kWarning, "PC reset budget spent"},
    {ServiceEvent::kLogUnusable, EventType::kError, "log unusable"},
    {ServiceEvent::kStateFolderReplaced, EventType::kWarning, "state folder replaced"},
    {ServiceEvent::kGuardianFailed, EventType::kError, "guardian failed"},
    {ServiceEvent::kControlsRefused, EventType::kError, "service controls refused"},
    {ServiceEvent::kNotStartedByManager, EventType::kError, "not started by the manager"},
    {ServiceEvent::kGuardianStartedWithoutLock, EventType::kWarning,
     "guardian started the service without the lock"},
    {ServiceEvent::kLogCopyRefused, EventType::kError, "log's older copy refused"},
};

/// The type of `event` in kServiceEvents.
constexpr EventType TypeOf(ServiceEvent event) {
  for (const ServiceEventKind& kind : kServiceEvents)
    if (kind.event == event) return kind.type;
  return EventType::kError;
}

/// The message table's number of `event`: the type in the top two bits, as
/// the message compiler numbers a message of that severity, the event's
/// number below.
constexpr uint32_t EventMessageId(ServiceEvent event) {
  return static_cast<uint32_t>(TypeOf(event)) << 30 | static_cast<uint32_t>(event);
}

/// Reports `text` (UTF-8) as an event of kind `event` under the event
/// source `source`. Windows: to the Application event log, with the event's
/// number and type, `text` as the message's one insert. Linux: warnings and
/// errors to the journal with their priority, named after `source`; an
/// information event is left to the log's copy on standard error, which the
/// journal has already. Never blocks for long, never fails towards its
/// caller.
void ReportServiceEvent(const std::string& source, ServiceEvent event, const std::string& text);

}  // namespace vyr
