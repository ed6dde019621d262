// Events in the Application event log, numbered as vyr_ls.exe's message
// table numbers them (service_events.mc), so that event viewers show each
// with its own description and the event's text.
#include "platform/service_events.h"

#include <windows.h>

#include "platform/win/wide_text.h"

namespace vyr {

void ReportServiceEvent(const std::string& source, ServiceEvent event, const std::string& text) {
  const HANDLE log = ::RegisterEventSourceW(nullptr, Wide(source).c_str());
  if (log == nullptr) return;
  WORD type = EVENTLOG_ERROR_TYPE;
  switch (TypeOf(event)) {
    case EventType::kInformation:
      type = EVENTLOG_INFORMATION_TYPE;
      break;
    case EventType::kWarning:
      type = EVENTLOG_WARNING_TYPE;
      break;
    case EventType::kError:
      break;
  }
  const std::wstring wide = Wide(text);
  const wchar_t* strings[] = {wide.c_str()};
  ::ReportEventW(log, type, 0, EventMessageId(event), nullptr, 1, 0, strings, nullptr);
  ::DeregisterEventSource(log);
}

}  // namespace vyr
