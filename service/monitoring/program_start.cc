#include "service/monitoring/program_start.h"

#include <vector>

namespace vyr {
namespace {

bool IsSeparator(char c) { return c == '\\' || c == '/'; }
bool IsBlank(char c) { return c == ' ' || c == '\t'; }

bool IsFullPath(const std::string& path) {
  const bool letter = path.size() >= 3 &&
                      ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
  const bool drive = letter && path[1] == ':' && IsSeparator(path[2]);
  const bool network = path.size() >= 3 && IsSeparator(path[0]) && IsSeparator(path[1]);
  return drive || network;
}

bool IsBareName(const std::string& path) {
  return !path.empty() && path.find_first_of("\\/:") == std::string::npos;
}

size_t FileNameStart(const std::string& path) {
  const size_t separator = path.find_last_of("\\/");
  return separator == std::string::npos ? 0 : separator + 1;
}

// The file that `path` starts: itself, or with ".exe" added when its file
// name has no extension; empty when neither is a file.
std::string ExistingProgram(const std::string& path,
                            const std::function<bool(const std::string&)>& is_file) {
  if (is_file(path)) return path;
  if (path.find('.', FileNameStart(path)) == std::string::npos && is_file(path + ".exe"))
    return path + ".exe";
  return {};
}

bool HasProgramExtension(const std::string& path) {
  if (path.size() < 4) return false;
  std::string extension = path.substr(path.size() - 4);
  for (char& c : extension) c = c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
  return extension == ".exe" || extension == ".com";
}

std::string FolderOf(const std::string& path) {
  const size_t start = FileNameStart(path);
  std::string folder = path.substr(0, start > 0 ? start - 1 : 0);
  // "C:" alone would name the drive's current folder, not its root.
  if (folder.size() == 2 && folder[1] == ':') folder += '\\';
  return folder;
}

// One reading of the command line: the program's path as written, and where
// the arguments begin.
struct Reading {
  std::string written;
  size_t end;
};

}  // namespace

std::string TokenProcessSessionRefusal(const std::string& name, uint32_t pid,
                                       uint32_t console_session,
                                       std::optional<uint32_t> process_session) {
  const std::string process = "Token process " + name + " (pid " + std::to_string(pid) + ")";
  if (console_session == kNoConsoleSession)
    return process + " not used: no session is attached to the console";
  if (!process_session) return process + " not used: its session is unknown";
  if (*process_session != console_session)
    return process + " not used: it runs in session " + std::to_string(*process_session) +
           ", not in the console's session " + std::to_string(console_session);
  return {};
}

std::string TokenProcessAccountRefusal(const std::string& name, uint32_t pid,
                                       const std::string& user_sid) {
  const std::string process = "Token process " + name + " (pid " + std::to_string(pid) + ")";
  if (user_sid.empty()) return process + " not used: its user is unknown";
  const bool system_account =
      user_sid == "S-1-5-18" || user_sid == "S-1-5-19" || user_sid == "S-1-5-20";
  const bool service_account = user_sid.rfind("S-1-5-80-", 0) == 0 ||
                               user_sid.rfind("S-1-5-90-", 0) == 0 ||
                               user_sid.rfind("S-1-5-96-", 0) == 0;
  if (system_account || service_account)
    return process + " not used: it runs as the system account " + user_sid;
  return {};
}

WindowsProgram ResolveWindowsProgram(const std::string& command_line,
                                     const std::string& system_folder,
                                     const std::function<bool(const std::string&)>& is_file) {
  WindowsProgram program;
  size_t begin = 0;
  while (begin < command_line.size() && IsBlank(command_line[begin])) ++begin;
  const std::string line = command_line.substr(begin);
  if (line.empty()) {
    program.refusal = "Program command line is empty";
    return program;
  }
  std::vector<Reading> readings;
  if (line[0] == '"') {
    const size_t close = line.find('"', 1);
    if (close == std::string::npos) {
      program.refusal = "Program command line has an unbalanced double quote, not started: " + line;
      return program;
    }
    readings.push_back({line.substr(1, close - 1), close + 1});
  } else {
    // A reading ends before a run of blanks, never inside one: the system
    // would take "C:\x.exe " for "C:\x.exe" and count it twice.
    for (size_t i = 1; i <= line.size(); ++i) {
      if (i == line.size() || (IsBlank(line[i]) && !IsBlank(line[i - 1])))
        readings.push_back({line.substr(0, i), i});
    }
  }
  // The first word says how the program is named; a longer reading that is
  // neither a full path nor a bare name (a bare name followed by an
  // argument with a separator) is no reading at all.
  const std::string& first = readings.front().written;
  if (!IsFullPath(first) && !IsBareName(first)) {
    program.refusal = "Program path is not a full path, not started: " + line;
    return program;
  }
  // Where the text says where the program's name ends (a reading that ends
  // in ".exe" or ".com"), only such readings count: a shorter one that a
  // user planted is not even looked up, also when the program is missing.
  std::vector<Reading> written;
  for (const Reading& reading : readings) {
    if (HasProgramExtension(reading.written)) written.push_back(reading);
  }
  if (!written.empty()) readings = std::move(written);
  std::vector<std::pair<std::string, size_t>> found;
  for (const Reading& reading : readings) {
    std::string path;
    if (IsFullPath(reading.written)) {
      path = reading.written;
    } else if (IsBareName(reading.written) && !system_folder.empty()) {
      path = system_folder;
      if (!IsSeparator(path.back())) path += '\\';
      path += reading.written;
    } else {
      continue;
    }
    std::string file = ExistingProgram(path, is_file);
    if (!file.empty()) found.emplace_back(std::move(file), reading.end);
  }
  if (found.empty()) return program;
  if (found.size() > 1) {
    program.refusal = "Program command line is ambiguous, not started: \"" + found[0].first +
                      "\" and \"" + found[1].first +
                      "\" both exist; write the program's path in double quotes";
    return program;
  }
  program.application = found[0].first;
  program.folder = FolderOf(program.application);
  program.command_line = "\"" + program.application + "\"" + line.substr(found[0].second);
  return program;
}

}  // namespace vyr
