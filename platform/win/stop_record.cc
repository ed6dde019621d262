#include "platform/stop_record.h"

#include <windows.h>
// The system's header names its own function ReplaceFile.
#undef ReplaceFile

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "platform/file.h"
#include "platform/win/system_error.h"
#include "platform/win/wide_text.h"

namespace vyr {
namespace {

struct Stopper {
  ProcessId pid = 0;
  uint64_t start_time = 0;
};

ProcessId Self() { return static_cast<ProcessId>(::GetCurrentProcessId()); }

enum class Read { kNone, kUnreadable, kFound };

Read ReadRecord(const std::string& path, Stopper* out) {
  int err = 0;
  const auto text = ReadFile(path, &err);
  if (!text) return err == ENOENT ? Read::kNone : Read::kUnreadable;
  long long pid = 0;
  unsigned long long start = 0;
  char end = 0;
  if (std::sscanf(text->c_str(), "%lld %llu%c", &pid, &start, &end) != 3 || end != '\n' ||
      pid <= 0 || pid > UINT32_MAX) {
    return Read::kUnreadable;
  }
  out->pid = static_cast<ProcessId>(pid);
  out->start_time = start;
  return Read::kFound;
}

bool Alive(const Stopper& s) {
  const uint64_t now = ProcessStartTime(s.pid);
  return now != 0 && now == s.start_time;
}

}  // namespace

std::string RuntimeDirectory() {
  const std::string dir = EnvironmentText("VYR_LUMO_RUNTIME_DIR");
  if (!dir.empty()) return dir;
  // The machine-wide folder for programs' data, which every administrator
  // can write.
  const std::string data = EnvironmentText("ProgramData");
  const std::string base = !data.empty() ? data : "C:\\ProgramData";
  return base + "\\VYR Lumo";
}

std::string StatusDirectory() { return RuntimeDirectory(); }

std::string StateDirectory() {
  const std::string dir = EnvironmentText("VYR_LUMO_STATE_DIR");
  if (!dir.empty()) return dir;
  const std::string data = EnvironmentText("ProgramData");
  return (!data.empty() ? data : "C:\\ProgramData") + "\\VYR Lumo";
}

std::string PathInFolder(const std::string& dir, const std::string& name) {
  if (dir.empty() || dir.back() == '\\' || dir.back() == '/') return dir + name;
  return dir + "\\" + name;
}

ServiceStopRecord ServiceStopRecord::ForService(const std::string& service_name) {
  return ServiceStopRecord(RuntimeDirectory() + "\\" + service_name + ".stopped");
}

ProcessId CurrentProcessId() { return ::GetCurrentProcessId(); }

uint64_t ProcessStartTime(ProcessId pid) {
  HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr) return 0;
  FILETIME created{}, exited{}, kernel{}, user{};
  DWORD code = 0;
  // A process that has ended but whose handle someone still holds is gone.
  const bool ok = ::GetProcessTimes(process, &created, &exited, &kernel, &user) &&
                  ::GetExitCodeProcess(process, &code) && code == STILL_ACTIVE;
  ::CloseHandle(process);
  if (!ok) return 0;
  return (uint64_t{created.dwHighDateTime} << 32) | created.dwLowDateTime;
}

void WaitForProcessEnd(ProcessId pid, uint64_t start_time) {
  HANDLE process = ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr) return;
  // Opened before this look: the id cannot name a later process while the
  // handle is open.
  if (ProcessStartTime(pid) == start_time && start_time != 0)
    ::WaitForSingleObject(process, INFINITE);
  ::CloseHandle(process);
}

bool StartDetached(const std::vector<std::string>& argv, std::string* error) {
  std::wstring command;
  for (const std::string& arg : argv) {
    if (!command.empty()) command += L' ';
    command += L'"' + Wide(arg) + L'"';
  }
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // No handle of this process goes along, and no console: the guardian
  // outlives this process and its console.
  if (!::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE,
                        DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP | CREATE_BREAKAWAY_FROM_JOB,
                        nullptr, nullptr, &si, &pi) &&
      // Outside a job, or in one that forbids the breakaway.
      !::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE,
                        DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP, nullptr, nullptr, &si, &pi)) {
    if (error != nullptr)
      *error = "cannot start " + (argv.empty() ? std::string() : argv[0]) + ": " +
               SystemErrorText(::GetLastError());
    return false;
  }
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  return true;
}

bool ServiceStopRecord::Claim(std::string* error) const {
  const std::string text =
      std::to_string(Self()) + " " + std::to_string(ProcessStartTime(Self())) + "\n";
  const size_t slash = path_.find_last_of("\\/");
  if (slash != std::string::npos && slash > 0 && !MakeFolders(path_.substr(0, slash), error))
    return false;
  // A reader sees all of it or none.
  return ReplaceFile(path_, text, error);
}

void ServiceStopRecord::Release() const {
  Stopper s;
  if (ReadRecord(path_, &s) == Read::kFound && s.pid == Self() &&
      s.start_time == ProcessStartTime(Self())) {
    ::DeleteFileW(Wide(path_).c_str());
  }
}

void ServiceStopRecord::Clear() const { ::DeleteFileW(Wide(path_).c_str()); }

bool ServiceStopRecord::FindOrphan(ProcessId* gone) const {
  Stopper s;
  const Read read = ReadRecord(path_, &s);
  if (read == Read::kNone) return false;
  if (read == Read::kFound && Alive(s)) return false;
  if (gone != nullptr) *gone = read == Read::kFound ? s.pid : 0;
  return true;
}

bool ServiceStopRecord::Names(ProcessId pid, uint64_t start_time) const {
  Stopper s;
  return ReadRecord(path_, &s) == Read::kFound && s.pid == pid && s.start_time == start_time;
}

bool ServiceStopRecord::TakeOverOrphan(ProcessId* gone, std::string* error) const {
  ProcessId pid = 0;
  if (!FindOrphan(&pid)) return false;
  if (!Claim(error)) return false;
  if (gone != nullptr) *gone = pid;
  return true;
}

}  // namespace vyr
