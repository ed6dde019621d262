#include "platform/stop_record.h"

#include <shlobj.h>
#include <windows.h>
// The system's header names its own function ReplaceFile.
#undef ReplaceFile

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "platform/file.h"
#include "platform/service_folder.h"
#include "platform/win/owned_handle.h"
#include "platform/win/system_error.h"
#include "platform/win/wide_text.h"

namespace vyr {

namespace {

// FOLDERID_ProgramData.
constexpr GUID kProgramDataFolder = {
    0x62ab5d82, 0xfdc1, 0x4dc3, {0xa9, 0xdd, 0x07, 0x0d, 0x1d, 0x49, 0x5d, 0x97}};

// The machine-wide folder for programs' data, as the system knows it: not
// from the environment, which the one who starts a tool chooses.
std::string ServiceDataFolder() {
  PWSTR path = nullptr;
  std::string base = "C:\\ProgramData";
  if (SUCCEEDED(::SHGetKnownFolderPath(kProgramDataFolder, KF_FLAG_DONT_VERIFY, nullptr, &path)))
    base = Narrow(path);
  ::CoTaskMemFree(path);
  return base + "\\VYR Lumo";
}

}  // namespace

std::string RuntimeDirectory() {
  const std::string dir = EnvironmentText("VYR_LUMO_RUNTIME_DIR");
  return !dir.empty() ? dir : ServiceDataFolder();
}

std::string StatusDirectory() { return RuntimeDirectory(); }

std::string StateDirectory() {
  const std::string dir = EnvironmentText("VYR_LUMO_STATE_DIR");
  return !dir.empty() ? dir : ServiceDataFolder();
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
  const KernelHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process) return 0;
  FILETIME created{}, exited{}, kernel{}, user{};
  DWORD code = 0;
  // A process that has ended but whose handle someone still holds is gone.
  const bool ok = ::GetProcessTimes(process.get(), &created, &exited, &kernel, &user) &&
                  ::GetExitCodeProcess(process.get(), &code) && code == STILL_ACTIVE;
  if (!ok) return 0;
  return (uint64_t{created.dwHighDateTime} << 32) | created.dwLowDateTime;
}

void WaitForProcessEnd(ProcessId pid, uint64_t start_time) {
  const KernelHandle process(
      ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process) return;
  // Opened before this look: the id cannot name a later process while the
  // handle is open.
  if (ProcessStartTime(pid) == start_time && start_time != 0)
    ::WaitForSingleObject(process.get(), INFINITE);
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
  const OwnedProcess started(pi);
  return true;
}

std::optional<std::string> ServiceStopRecord::ReadText(bool* missing) const {
  int err = 0;
  auto text = ReadFile(path_, &err);
  if (!text) *missing = err == ENOENT;
  return text;
}

bool ServiceStopRecord::WriteText(const std::string& text, std::string* error) const {
  const size_t slash = path_.find_last_of("\\/");
  if (slash != std::string::npos && slash > 0 &&
      !EnsureServiceFolder(path_.substr(0, slash), error))
    return false;
  // A reader sees all of it or none; only administrators open it.
  return ReplaceFile(path_, text, error, FileAccess::kPrivate);
}

}  // namespace vyr
