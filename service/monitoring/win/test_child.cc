// A program for the process tests: writes what it is to the file its first
// argument names (its process id, its parent's, its user profile folder, the
// variable VYR_SERVICE_ONLY, its command line, its program file and its
// current folder, one "name=value" line each), then waits until the named
// event of its second argument is set, two minutes at most.
#include <windows.h>
// Needs the declarations of <windows.h> before it.
#include <tlhelp32.h>

#include <string>

namespace {

DWORD ParentId() {
  DWORD parent = 0;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return 0;
  PROCESSENTRY32 entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32First(snapshot, &entry); more; more = Process32Next(snapshot, &entry)) {
    if (entry.th32ProcessID == GetCurrentProcessId()) parent = entry.th32ParentProcessID;
  }
  CloseHandle(snapshot);
  return parent;
}

std::string Variable(const char* name) {
  char value[1024];
  const DWORD length = GetEnvironmentVariableA(name, value, sizeof value);
  return length == 0 || length >= sizeof value ? std::string() : std::string(value, length);
}

std::string Program() {
  char path[MAX_PATH];
  const DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
  return std::string(path, length < MAX_PATH ? length : 0);
}

std::string CurrentFolder() {
  char folder[MAX_PATH];
  const DWORD length = GetCurrentDirectoryA(MAX_PATH, folder);
  return std::string(folder, length < MAX_PATH ? length : 0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string record =
      std::string("pid=") + std::to_string(GetCurrentProcessId()) +
      "\nparent=" + std::to_string(ParentId()) + "\nUSERPROFILE=" + Variable("USERPROFILE") +
      "\nVYR_SERVICE_ONLY=" + Variable("VYR_SERVICE_ONLY") + "\ncommand_line=" + GetCommandLineA() +
      "\nprogram=" + Program() + "\nfolder=" + CurrentFolder() + "\n";
  // Written whole under another name first, so that a reader never sees half.
  const std::string temporary = std::string(argv[1]) + ".tmp";
  HANDLE file = CreateFileA(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 3;
  DWORD written = 0;
  WriteFile(file, record.data(), DWORD(record.size()), &written, nullptr);
  CloseHandle(file);
  if (!MoveFileExA(temporary.c_str(), argv[1], MOVEFILE_REPLACE_EXISTING)) return 4;
  HANDLE stop = CreateEventA(nullptr, TRUE, FALSE, argv[2]);
  if (stop == nullptr) return 5;
  WaitForSingleObject(stop, 120000);
  CloseHandle(stop);
  return 0;
}
