// Processor and memory figures on Windows. The processors' idle times come
// from the system's processor performance information, which every Windows
// version since NT and Wine serve alike; the performance-data registry key
// is not read, as Wine answers it with a header and no processor object.
#include "service/monitoring/sys_load.h"

#include <windows.h>
// Needs the declarations of <windows.h> before it.
#include <winternl.h>

#include <algorithm>

namespace vyr {
namespace {

constexpr const char* kObjectMissing = "Unable to locate the \"Processor\" performance object";

// The record of SystemProcessorPerformanceInformation, one per processor.
struct ProcessorTimes {
  LARGE_INTEGER idle;
  LARGE_INTEGER kernel;  // includes the idle time
  LARGE_INTEGER user;
  LARGE_INTEGER dpc;
  LARGE_INTEGER interrupt;
  ULONG interrupt_count;
};
constexpr ULONG kProcessorPerformanceClass = 8;
constexpr LONG kStatusInfoLengthMismatch = LONG(0xC0000004);

int64_t SystemTimeIn100ns() {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  const int64_t time = int64_t((uint64_t(now.dwHighDateTime) << 32) | now.dwLowDateTime);
  return time - time % 10000;  // whole milliseconds
}

void Fail(std::string* error, const char* text) {
  if (error != nullptr) *error = text;
}

}  // namespace

SysLoad::SysLoad(Clock clock) : clock_(clock ? std::move(clock) : SystemTimeIn100ns) {}

bool SysLoad::ReadProcessors(std::vector<Reading>* readings) {
  readings->clear();
  using Query = LONG(NTAPI*)(ULONG, PVOID, ULONG, PULONG);
  static const auto query = reinterpret_cast<Query>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQuerySystemInformation")));
  if (query == nullptr) return false;
  // The buffer is kept, so that a steady system samples without allocating.
  buffer_.resize(std::max<size_t>(buffer_.size(), 8 * sizeof(ProcessorTimes)));
  ULONG bytes = 0;
  LONG status = kStatusInfoLengthMismatch;
  for (int attempt = 0; attempt < 4 && status == kStatusInfoLengthMismatch; ++attempt) {
    status = query(kProcessorPerformanceClass, buffer_.data(), ULONG(buffer_.size()), &bytes);
    if (status == kStatusInfoLengthMismatch)
      buffer_.resize(std::max<size_t>(bytes, buffer_.size() * 2));
  }
  if (status < 0) return false;
  const size_t count = std::min<size_t>(bytes, buffer_.size()) / sizeof(ProcessorTimes);
  if (count == 0) return false;
  int64_t total = 0;
  for (size_t i = 0; i < count; ++i) {
    ProcessorTimes times;
    std::copy_n(buffer_.data() + i * sizeof times, sizeof times, reinterpret_cast<char*>(&times));
    readings->push_back({"cpu" + std::to_string(i), true, times.idle.QuadPart});
    total += times.idle.QuadPart;
  }
  // The total is the processors' average, so that it compares with wall time.
  readings->push_back({"cpu", true, total / int64_t(count)});
  return true;
}

bool SysLoad::SampleProcessorTimes(std::string* error) {
  std::vector<Reading> readings;
  if (!ReadProcessors(&readings)) {
    Fail(error, kObjectMissing);
    return false;
  }
  if (instance_count_ == -1) {
    for (const Reading& r : readings) instance_names_.push_back(r.name);
    instance_count_ = int32_t(instance_names_.size());
    current_values_.assign(instance_names_.size(), 0);
    previous_values_.assign(instance_names_.size(), 0);
  }
  // The processors a system has do not change while it runs; should the list
  // differ all the same, the instances found by name are kept up to date.
  for (size_t i = 0; i < instance_names_.size(); ++i) {
    previous_values_[i] = current_values_[i];
    for (const Reading& r : readings) {
      if (r.name == instance_names_[i]) current_values_[i] = r.idle;
    }
  }
  previous_time_ = current_time_;
  current_time_ = clock_();
  return true;
}

std::string SysLoad::MemoryStatusText() const {
  MEMORYSTATUSEX status{};
  status.dwLength = sizeof status;
  GlobalMemoryStatusEx(&status);
  return MemoryStatusLine(status.dwMemoryLoad, status.ullTotalPhys / 1024,
                          status.ullAvailPhys / 1024, status.ullTotalPageFile / 1024,
                          status.ullAvailPageFile / 1024);
}

}  // namespace vyr
