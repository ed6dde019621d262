// The process list on Windows: the Tool Help process snapshot, and the
// command lines of interpreters read from the processes themselves.
#include "service/monitoring/process_list.h"

#include <windows.h>
// These need the declarations of <windows.h> before them.
#include <tlhelp32.h>
#include <winternl.h>

#include <algorithm>
#include <cctype>

#include "platform/win/owned_handle.h"
#include "platform/win/wide_text.h"
#include "service/monitoring/win/command_line.h"
#include "service/monitoring/win/user_token.h"

namespace vyr {
namespace {

// Changes only A to Z, so the result does not depend on the locale and the bytes of non-ASCII
// characters stay as they are.
std::string Lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return text;
}

// The interpreter's name without ".exe" and a version suffix ("python3.11").
std::string InterpreterName(const std::string& exe_text) {
  // "C:\Py\Python3.11.EXE" becomes "python3.11.exe", then "python3.11", and the loop below takes
  // off "11", "." and "3" to leave "python". The ".exe" has to go first, or the loop would stop at
  // its last "e".
  std::string name = Lower(FileNamePart(exe_text));
  if (name.size() > 4 && name.compare(name.size() - 4, 4, ".exe") == 0)
    name.resize(name.size() - 4);
  while (!name.empty() &&
         (std::isdigit(static_cast<unsigned char>(name.back())) || name.back() == '.'))
    name.pop_back();
  return name;
}

// Compares exactly; callers pass a word that is already in lower case.
bool IsOneOf(const std::string& word, std::initializer_list<const char*> names) {
  return std::any_of(names.begin(), names.end(), [&word](const char* n) { return word == n; });
}

// The first argument from `args[1]` on that is no option (options begin with
// `option_mark`); empty when there is none.
std::string FirstNonOption(const std::vector<std::string>& args, char option_mark) {
  // Starts at 1 because `args[0]` is the program. For `cmd.exe /d /c "C:\jobs\run me.bat" arg` it
  // passes over "/d" and "/c" and returns the batch file; "arg" is not looked at.
  for (size_t i = 1; i < args.size(); ++i) {
    if (!args[i].empty() && args[i][0] != option_mark) return args[i];
  }
  return {};
}

// Walks the options up to the script, which is either the value of -File or the first word that is
// no option. With `-ExecutionPolicy Bypass -File k.ps1` the first option also steps over "Bypass",
// and -File then returns "k.ps1".
std::string PowerShellScript(const std::vector<std::string>& args) {
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || (arg[0] != '-' && arg[0] != '/')) return arg;
    const std::string option = Lower(arg.substr(1));
    if (IsOneOf(option, {"file", "f"})) return i + 1 < args.size() ? args[i + 1] : std::string();
    // What follows is code and not a file, so there is no script to name.
    if (IsOneOf(option, {"command", "c", "encodedcommand", "e", "ec"})) return {};
    // Options that take a value in the next word. An option found in none of these lists counts as
    // a plain switch such as -NoProfile, so one with a value has to be listed here, or its value
    // would be returned as the script.
    if (IsOneOf(option, {"executionpolicy",
                         "ex",
                         "ep",
                         "windowstyle",
                         "w",
                         "version",
                         "v",
                         "psconsolefile",
                         "inputformat",
                         "inf",
                         "if",
                         "outputformat",
                         "of",
                         "o",
                         "configurationname",
                         "config",
                         "workingdirectory",
                         "wd",
                         "settingsfile",
                         "settings",
                         "custompipename"}))
      ++i;  // its value
  }
  return {};
}

std::string PythonScript(const std::vector<std::string>& args) {
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // The prefix test also covers code or a module name joined to its option, as in "-cprint(1)".
    // Reading on after either would take an argument of that code for the script.
    if (arg == "-" || arg.rfind("-c", 0) == 0 || arg.rfind("-m", 0) == 0) return {};
    if (arg.empty() || arg[0] != '-') return arg;
    // Only the detached form uses up the next word; "-Wignore" carries its value itself.
    if (arg == "-W" || arg == "-X") ++i;  // its value
  }
  return {};
}

}  // namespace

// Splits by the rules of the C runtime: the program first, by simpler rules, then the arguments.
// The result has at least one element, since the program is added even when the line is empty. A
// quote that is never closed runs to the end of the line.
std::vector<std::string> SplitWindowsCommandLine(const std::string& command_line) {
  std::vector<std::string> args;
  size_t i = 0;
  const size_t n = command_line.size();
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  // The program: no escapes at all.
  {
    std::string arg;
    bool quoted = false;
    while (i < n && (quoted || !blank(command_line[i]))) {
      // Quotes only switch blanks on and off as separators and are dropped; a backslash is an
      // ordinary character here, so a quoted folder path may end in one.
      if (command_line[i] == '"')
        quoted = !quoted;
      else
        arg += command_line[i];
      ++i;
    }
    args.push_back(arg);
  }
  for (;;) {
    while (i < n && blank(command_line[i])) ++i;
    if (i >= n) break;
    std::string arg;
    bool quoted = false;
    while (i < n && (quoted || !blank(command_line[i]))) {
      if (command_line[i] == '\\') {
        size_t slashes = 0;
        while (i < n && command_line[i] == '\\') {
          ++slashes;
          ++i;
        }
        // Backslashes count as escapes only in front of a quote. Two and a quote give one
        // backslash, and the quote is left for the next round to open or close the quoting; three
        // and a quote give one backslash and a literal quote, which is consumed here.
        if (i < n && command_line[i] == '"') {
          arg.append(slashes / 2, '\\');
          if (slashes % 2 == 1) {
            arg += '"';
            ++i;
          }
        } else {
          arg.append(slashes, '\\');
        }
      } else if (command_line[i] == '"') {
        // A doubled quote inside quotes is one literal quote, and the quoting goes on: `"a ""q""
        // b"` is the single argument `a "q" b`.
        if (quoted && i + 1 < n && command_line[i + 1] == '"') {
          arg += '"';
          i += 2;
        } else {
          quoted = !quoted;
          ++i;
        }
      } else {
        arg += command_line[i++];
      }
    }
    // Added even when empty, so that "" on the command line keeps its place among the arguments.
    args.push_back(arg);
  }
  return args;
}

namespace {

enum class Interpreter { kNone, kCmd, kScriptHost, kPowerShell, kPython };

Interpreter InterpreterOf(const std::string& exe_text) {
  const std::string name = InterpreterName(exe_text);
  if (name == "cmd") return Interpreter::kCmd;
  if (IsOneOf(name, {"wscript", "cscript"})) return Interpreter::kScriptHost;
  if (IsOneOf(name, {"powershell", "pwsh"})) return Interpreter::kPowerShell;
  if (IsOneOf(name, {"python", "pythonw", "py", "pyw"})) return Interpreter::kPython;
  return Interpreter::kNone;
}

}  // namespace

// The executable name chooses the rules and the command line supplies the words. Empty means no
// script: not a known interpreter, code given inline, or no file named.
std::string ScriptOfCommandLine(const std::string& exe_text, const std::string& command_line) {
  const Interpreter interpreter = InterpreterOf(exe_text);
  if (interpreter == Interpreter::kNone) return {};
  const std::vector<std::string> args = SplitWindowsCommandLine(command_line);
  switch (interpreter) {
    case Interpreter::kCmd:
    case Interpreter::kScriptHost:
      return FirstNonOption(args, '/');
    case Interpreter::kPowerShell:
      return PowerShellScript(args);
    // Only kPython gets here; kNone has returned above.
    default:
      return PythonScript(args);
  }
}

namespace {

using QueryInformationProcess = LONG(NTAPI*)(HANDLE, ULONG, PVOID, ULONG, PULONG);
constexpr ULONG kProcessCommandLineInformation = 60;  // Windows 8.1 and later
constexpr LONG kStatusInfoLengthMismatch = LONG(0xC0000004);
constexpr LONG kStatusBufferOverflow = LONG(0x80000005);
constexpr LONG kStatusBufferTooSmall = LONG(0xC0000023);

// Through the information class of its own, which also reaches processes of
// the other word size.
bool CommandLineByQuery(QueryInformationProcess query, HANDLE process, std::string* out) {
  // A first guess that spares most short command lines a second call. The loop is bounded because
  // the size asked for can be wrong again by the next call.
  std::vector<unsigned char> buffer(1024);
  for (int attempt = 0; attempt < 4; ++attempt) {
    ULONG needed = 0;
    const LONG status = query(process, kProcessCommandLineInformation, buffer.data(),
                              ULONG(buffer.size()), &needed);
    if (status == kStatusInfoLengthMismatch || status == kStatusBufferOverflow ||
        status == kStatusBufferTooSmall) {
      // Doubling makes the buffer grow even if `needed` came back as 0: with a 16-byte
      // UNICODE_STRING, 1024 becomes at least 2064, then 4144.
      buffer.resize(std::max<size_t>(needed, buffer.size() * 2) + sizeof(UNICODE_STRING));
      continue;
    }
    if (status < 0) return false;
    // The buffer starts with the UNICODE_STRING and its text lies behind it, so the text must be
    // converted before `buffer` goes. Length counts bytes, not characters, and promises no
    // terminator.
    const auto* text = reinterpret_cast<const UNICODE_STRING*>(buffer.data());
    *out = Narrow(std::wstring_view(text->Buffer, text->Length / sizeof(wchar_t)));
    return true;
  }
  return false;
}

// From the process's own parameter block; only for a process of the same word
// size as ours.
bool CommandLineFromPeb(QueryInformationProcess query, HANDLE process, std::string* out) {
  // The structures below have our own word size's layout; read from a process of the other size,
  // their pointers and offsets would be meaningless.
  BOOL ours = FALSE, theirs = FALSE;
  if (!IsWow64Process(GetCurrentProcess(), &ours) || !IsWow64Process(process, &theirs) ||
      ours != theirs)
    return false;
  PROCESS_BASIC_INFORMATION basic{};
  if (query(process, ProcessBasicInformation, &basic, sizeof basic, nullptr) < 0 ||
      basic.PebBaseAddress == nullptr)
    return false;
  // Each pointer found is an address in the other process and must not be dereferenced here. Hence
  // the chain of copies: the PEB, then its parameters, then the text.
  PEB peb{};
  RTL_USER_PROCESS_PARAMETERS parameters{};
  if (!ReadProcessMemory(process, basic.PebBaseAddress, &peb, sizeof peb, nullptr) ||
      peb.ProcessParameters == nullptr ||
      !ReadProcessMemory(process, peb.ProcessParameters, &parameters, sizeof parameters, nullptr))
    return false;
  const UNICODE_STRING& line = parameters.CommandLine;
  std::wstring text(line.Length / sizeof(wchar_t), L'\0');
  if (!text.empty() &&
      !ReadProcessMemory(process, line.Buffer, text.data(), text.size() * sizeof(wchar_t), nullptr))
    return false;
  *out = Narrow(text);
  return true;
}

}  // namespace

// Tries the query first and the parameter block second. Both readers write `line` only on success,
// so any failure, a process that has ended or denies access included, gives an empty string.
std::string ProcessCommandLine(uint32_t pid) {
  const auto query = reinterpret_cast<QueryInformationProcess>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationProcess")));
  if (query == nullptr) return {};
  KernelHandle process(
      OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_VM_READ, FALSE, pid));
  if (!process) process.reset(OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, pid));
  if (!process) return {};
  std::string line;
  if (!CommandLineByQuery(query, process.get(), &line))
    CommandLineFromPeb(query, process.get(), &line);
  return line;
}

// Returns ids in snapshot order, at most `limit` of them. A process matches by its own file name
// or, for an interpreter, by the script it runs. The ids describe a past moment: a process may
// have ended before the caller opens it.
std::vector<uint32_t> FindProcessIds(const std::string& name, size_t limit) {
  std::vector<uint32_t> found;
  const KernelHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) return found;
  PROCESSENTRY32W entry{};
  // Process32FirstW fails unless the size is set beforehand.
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot.get(), &entry); more && found.size() < limit;
       more = Process32NextW(snapshot.get(), &entry)) {
    if (entry.th32ProcessID == 0) continue;  // the idle process: no program
    entry.szExeFile[MAX_PATH - 1] = L'\0';
    const std::string exe_text = Narrow(entry.szExeFile);
    // A process still being made may be listed without its file name yet.
    if (exe_text.empty()) continue;
    bool matches = ProcessNameMatches(exe_text, name);
    // Only an interpreter's command line is read: one open per such process.
    if (!matches && InterpreterOf(exe_text) != Interpreter::kNone) {
      const std::string script =
          ScriptOfCommandLine(exe_text, ProcessCommandLine(entry.th32ProcessID));
      matches = !script.empty() && ProcessNameMatches(script, name);
    }
    if (matches) found.push_back(entry.th32ProcessID);
  }
  return found;
}

// 0 can stand for "not found" because FindProcessIds leaves out the idle process, the one with id
// 0.
uint32_t FindProcessId(const std::string& name) {
  const std::vector<uint32_t> found = FindProcessIds(name, 1);
  return found.empty() ? 0 : found.front();
}

bool IsProcessRunning(const std::string& name) { return FindProcessId(name) != 0; }

}  // namespace vyr
