/*
 * Looks processes up by name from the text files and links below a proc root, reading the folders
 * afresh on each call. FindProcessIds drives the search: it walks the ascending ids of
 * ListProcessIds, tries the executable text first, the script text only if that fails, and the
 * stat file only for a match. A process may vanish between two of these reads, so the readers
 * answer with an empty value instead of an error. The owner and environment readers stand apart
 * from the search and serve callers that already hold an id.
 */
#include "service/monitoring/process_list.h"

#include <dirent.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "platform/file.h"
#include "service/monitoring/linux/process_folders.h"

namespace vyr {
namespace {

std::string PidDir(const std::string& proc_root, uint32_t pid) {
  return proc_root + "/" + std::to_string(pid);
}

// True for a process that has exited but was not yet reaped by its parent:
// it is listed but no longer runs.
bool HasEnded(uint32_t pid, const std::string& proc_root) {
  std::optional<std::string> stat = ReadFile(PidDir(proc_root, pid) + "/stat");
  // Without a readable stat file the process counts as still running, so a folder that holds only
  // a comm file can still be found.
  if (!stat) return false;
  // The command name stands in parentheses and may itself contain ')', so the last one is the
  // delimiter. In "4 (ghost) x) Z 1" it is at index 11 and the state at 13; the first ')' at 8
  // would give 'x' instead.
  size_t paren = stat->rfind(')');
  if (paren == std::string::npos || paren + 2 >= stat->size()) return false;
  char state = (*stat)[paren + 2];
  return state == 'Z' || state == 'X';
}

}  // namespace

std::string ProcessExeText(uint32_t pid, const std::string& proc_root) {
  std::string dir = PidDir(proc_root, pid);
  char target[PATH_MAX];
  ssize_t len = readlink((dir + "/exe").c_str(), target, sizeof target);
  if (len > 0) {
    // readlink writes no terminating null, so the length must come from its result.
    std::string text(target, size_t(len));
    static const std::string kDeleted = " (deleted)";
    // The kernel appends the suffix once the program file is unlinked. Taking it off lets a
    // program replaced by an update while running still match by name.
    if (text.size() > kDeleted.size() &&
        text.compare(text.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0) {
      text.resize(text.size() - kDeleted.size());
    }
    return text;
  }
  if (std::optional<std::string> cmdline = ReadFile(dir + "/cmdline")) {
    // Without a null, find gives npos and substr keeps the whole text. An empty command line, as
    // kernel threads have, falls through to the command name.
    std::string argv0 = cmdline->substr(0, cmdline->find('\0'));
    if (!argv0.empty()) return argv0;
  }
  if (std::optional<std::string> comm = ReadFile(dir + "/comm")) {
    while (!comm->empty() && comm->back() == '\n') comm->pop_back();
    return *comm;
  }
  return {};
}

namespace {

// Shells and script interpreters by the file name of their executable, a
// version suffix ("python3.11", "perl5.36.0", "lua5.4") taken off.
bool IsInterpreter(std::string exe_name) {
  static const char* const kInterpreters[] = {
      "sh",   "dash", "bash", "zsh",    "ksh", "mksh", "fish",  "busybox", "python",
      "perl", "ruby", "node", "nodejs", "php", "lua",  "tclsh", "wish"};
  // Strips from the end: "python3.11" loses "11", "." and "3" and becomes "python". A name of
  // digits and dots alone ends up empty and matches no entry.
  while (!exe_name.empty() &&
         (std::isdigit(static_cast<unsigned char>(exe_name.back())) || exe_name.back() == '.'))
    exe_name.pop_back();
  return std::any_of(std::begin(kInterpreters), std::end(kInterpreters),
                     [&exe_name](const char* known) { return exe_name == known; });
}

}  // namespace

std::string ProcessScriptText(uint32_t pid, const std::string& proc_root) {
  const std::string dir = PidDir(proc_root, pid);
  std::optional<std::string> cmdline = ReadFile(dir + "/cmdline");
  if (!cmdline) return {};
  std::vector<std::string> args;
  // Empty arguments are kept, so the positions stay those of argv and args[0] remains the program.
  // The final null adds no empty entry, because start then equals the size.
  for (size_t start = 0; start < cmdline->size();) {
    size_t end = cmdline->find('\0', start);
    if (end == std::string::npos) end = cmdline->size();
    args.push_back(cmdline->substr(start, end - start));
    start = end + 1;
  }
  std::string script;
  for (size_t i = 1; i < args.size(); ++i) {
    if (!args[i].empty() && args[i][0] != '-') {
      script = args[i];
      break;
    }
  }
  if (script.empty()) return {};
  // The test goes by the executable and not by argv[0], which may be a link's name: "/bin/sh" can
  // run dash.
  if (IsInterpreter(FileNamePart(ProcessExeText(pid, proc_root)))) return script;
  // For a "#!" start the kernel names the process after the script file.
  std::optional<std::string> comm = ReadFile(dir + "/comm");
  if (!comm) return {};
  while (!comm->empty() && comm->back() == '\n') comm->pop_back();
  const size_t kCommLength = 15;
  // A 23-byte name such as "a-long-script-name.tool" is compared by its first 15 bytes,
  // "a-long-script-n"; a shorter one is compared whole.
  return !comm->empty() && *comm == FileNamePart(script).substr(0, kCommLength) ? script
                                                                                : std::string();
}

std::vector<uint32_t> FindProcessIds(const std::string& name, const std::string& proc_root,
                                     size_t limit) {
  std::vector<uint32_t> found;
  for (uint32_t pid : ListProcessIds(proc_root)) {
    // Checked before each process, so a limit of 0 yields an empty list.
    if (found.size() >= limit) break;
    std::string text = ProcessExeText(pid, proc_root);
    if (text.empty()) continue;
    bool matches = ProcessNameMatches(text, name);
    if (!matches) {
      const std::string script = ProcessScriptText(pid, proc_root);
      matches = !script.empty() && ProcessNameMatches(script, name);
    }
    // A zombie can still match through its command name, hence the check; coming last, it costs a
    // read only for matches.
    if (matches && !HasEnded(pid, proc_root)) found.push_back(pid);
  }
  return found;
}

uint32_t FindProcessId(const std::string& name, const std::string& proc_root) {
  const std::vector<uint32_t> found = FindProcessIds(name, proc_root, 1);
  // 0 can stand for "none" because ListProcessIds drops that id.
  return found.empty() ? 0 : found.front();
}

uint32_t FindProcessId(const std::string& name) { return FindProcessId(name, kProcRoot); }

bool IsProcessRunning(const std::string& name) { return IsProcessRunning(name, kProcRoot); }

bool IsProcessRunning(const std::string& name, const std::string& proc_root) {
  return FindProcessId(name, proc_root) != 0;
}

std::vector<uint32_t> ListProcessIds(const std::string& proc_root) {
  std::vector<uint32_t> pids;
  DIR* dir = opendir(proc_root.c_str());
  if (dir == nullptr) return pids;
  while (dirent* entry = readdir(dir)) {
    const char* name = entry->d_name;
    // strtoul alone would read "12abc" as 12, so the whole name must be digits; this also passes
    // over "self" and "..".
    if (*name == '\0' || std::strspn(name, "0123456789") != std::strlen(name)) continue;
    unsigned long value = std::strtoul(name, nullptr, 10);
    if (value == 0 || value > UINT32_MAX) continue;
    pids.push_back(static_cast<uint32_t>(value));
  }
  closedir(dir);
  // readdir promises no order. Sorting the numbers puts 20 before 100, where sorting the names
  // would not, and the search relies on it for the lowest id.
  std::sort(pids.begin(), pids.end());
  return pids;
}

std::optional<std::pair<UserId, GroupId>> ProcessOwner(uint32_t pid, const std::string& proc_root) {
  std::string dir = PidDir(proc_root, pid);
  if (std::optional<std::string> status = ReadFile(dir + "/status")) {
    long uid = -1, gid = -1;
    // The leading newline ties the match to the start of a line. The offset of 5 skips "\nUid:",
    // strtol skips the tab, and the first number of the line is the real id.
    size_t pos = status->find("\nUid:");
    if (pos != std::string::npos) uid = std::strtol(status->c_str() + pos + 5, nullptr, 10);
    pos = status->find("\nGid:");
    if (pos != std::string::npos) gid = std::strtol(status->c_str() + pos + 5, nullptr, 10);
    // Both ids must have been found; otherwise the folder's owner supplies the pair, so the two
    // never come from different sources.
    if (uid >= 0 && gid >= 0) return std::make_pair(uid_t(uid), gid_t(gid));
  }
  struct stat st;
  if (stat(dir.c_str(), &st) == 0) return std::make_pair(st.st_uid, st.st_gid);
  return std::nullopt;
}

std::vector<std::string> ProcessEnvironment(uint32_t pid, const std::string& proc_root) {
  std::vector<std::string> env;
  std::optional<std::string> data = ReadFile(PidDir(proc_root, pid) + "/environ");
  if (!data) return env;
  size_t start = 0;
  while (start < data->size()) {
    size_t end = data->find('\0', start);
    if (end == std::string::npos) end = data->size();
    // Skips empty entries; a last entry without a closing null is still taken.
    if (end > start) env.push_back(data->substr(start, end - start));
    start = end + 1;
  }
  return env;
}

}  // namespace vyr
