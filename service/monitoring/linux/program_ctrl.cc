#include "service/monitoring/program_ctrl.h"

#include <errno.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "platform/file.h"
#include "platform/linux/system_bus.h"
#include "platform/process.h"
#include "service/monitoring/linux/session_user.h"

namespace vyr {
namespace {

constexpr std::array<const char*, 8> kSessionVariables = {"HOME",       "USER",
                                                          "LOGNAME",    "XDG_RUNTIME_DIR",
                                                          "DISPLAY",    "WAYLAND_DISPLAY",
                                                          "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS"};

// The variable's name in "NAME=value".
std::string VariableName(const std::string& var) { return var.substr(0, var.find('=')); }

bool IsSessionVariable(const std::string& name) {
  return std::find(kSessionVariables.begin(), kSessionVariables.end(), name) !=
         kSessionVariables.end();
}

bool HasDisplay(const std::vector<std::string>& env) {
  return std::any_of(env.begin(), env.end(), [](const std::string& var) {
    std::string name = VariableName(var);
    return name == "DISPLAY" || name == "WAYLAND_DISPLAY";
  });
}

// First process of `uid` that `accept` takes, preferring one with a display
// variable; 0 when none.
ProcessId FindUserProcess(uid_t uid, const std::function<bool(ProcessId)>& accept,
                          const std::string& proc_root) {
  ProcessId fallback = 0;
  for (uint32_t pid : ListProcessIds(proc_root)) {
    std::optional<std::pair<UserId, GroupId>> owner = ProcessOwner(pid, proc_root);
    if (!owner || owner->first != uid || !accept(ProcessId(pid))) continue;
    if (HasDisplay(ProcessEnvironment(pid, proc_root))) return ProcessId(pid);
    if (fallback == 0) fallback = ProcessId(pid);
  }
  return fallback;
}

// Enough for every login of a terminal server: a name's processes beyond
// these are not looked at.
constexpr size_t kMostTokenProcesses = 64;

struct Account {
  std::string name;
  std::string home;
  gid_t gid = 0;
};

std::optional<Account> LookUpAccount(uid_t uid) {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? size_t(size) : 16384);
  passwd pw;
  passwd* found = nullptr;
  while (getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == ERANGE && buf.size() < (1 << 20)) {
    buf.resize(buf.size() * 2);
  }
  if (found == nullptr) return std::nullopt;
  return Account{pw.pw_name, pw.pw_dir, pw.pw_gid};
}

std::vector<gid_t> SupplementaryGroups(const std::string& user, gid_t gid) {
  int count = 32;
  std::vector<gid_t> groups(count);
  while (getgrouplist(user.c_str(), gid, groups.data(), &count) < 0) {
    groups.resize(size_t(count) > groups.size() ? size_t(count) : groups.size() * 2);
    count = int(groups.size());
  }
  groups.resize(size_t(count));
  return groups;
}

// The login manager's client functions of libsystemd, loaded for one look-up
// and released after it. The daemon asks only when it starts the supervised
// program; keeping the library and its dependencies mapped for the whole run
// would cost about 1 MB of resident memory.
class LoginLibrary {
 public:
  LoginLibrary() {
    library_.Find(seat_get_active, "sd_seat_get_active");
    library_.Find(session_get_class, "sd_session_get_class");
    library_.Find(pid_get_session, "sd_pid_get_session");
  }
  LoginLibrary(const LoginLibrary&) = delete;
  LoginLibrary& operator=(const LoginLibrary&) = delete;

  bool ok() const { return seat_get_active && session_get_class && pid_get_session; }

  using SeatGetActive = int (*)(const char* seat, char** session, uid_t* uid);
  using SessionGetClass = int (*)(const char* session, char** session_class);
  using PidGetSession = int (*)(pid_t pid, char** session);
  SeatGetActive seat_get_active = nullptr;
  SessionGetClass session_get_class = nullptr;
  PidGetSession pid_get_session = nullptr;

 private:
  SystemdLibrary library_;
};

}  // namespace

SeatAnswer ActiveSeat(const std::string& proc_root) {
  SeatAnswer answer;
  LoginLibrary login;
  if (!login.ok()) return answer;
  char* session = nullptr;
  uid_t uid = 0;
  const int r = login.seat_get_active("seat0", &session, &uid);
  if (r < 0 || session == nullptr) {
    std::free(session);
    // No record of seat0 at all: no login manager runs. A seat without an
    // active session leaves the question open too.
    return answer;
  }
  answer.answered = true;
  std::string wanted = session;
  std::free(session);
  // A login screen also holds the seat; only a logged-on user counts.
  char* session_class = nullptr;
  bool is_user = login.session_get_class(wanted.c_str(), &session_class) >= 0 &&
                 session_class != nullptr && std::strcmp(session_class, "user") == 0;
  std::free(session_class);
  if (!is_user) return answer;
  SessionUser user;
  user.uid = uid;
  user.gid = gid_t(uid);
  user.session_process = FindUserProcess(
      uid,
      [&wanted, &login](ProcessId pid) {
        char* s = nullptr;
        bool same = login.pid_get_session(pid, &s) >= 0 && s != nullptr && wanted == s;
        std::free(s);
        return same;
      },
      proc_root);
  if (user.session_process != 0) {
    if (auto owner = ProcessOwner(uint32_t(user.session_process), proc_root))
      user.gid = owner->second;
  }
  answer.user = user;
  return answer;
}

std::optional<SessionUser> ActiveSeatUser(const std::string& proc_root) {
  return ActiveSeat(proc_root).user;
}

std::string TokenProcessPlaceRefusal(const std::string& name, ProcessId pid,
                                     const std::string& cgroup) {
  // The control group's path: the unified hierarchy's line ("0::PATH"), else
  // systemd's own ("N:name=systemd:PATH").
  std::string path;
  for (size_t start = 0; start < cgroup.size();) {
    size_t end = cgroup.find('\n', start);
    if (end == std::string::npos) end = cgroup.size();
    const std::string line = cgroup.substr(start, end - start);
    start = end + 1;
    if (line.rfind("0::", 0) == 0) path = line.substr(3);
    if (path.empty() && line.find(":name=systemd:") != std::string::npos)
      path = line.substr(line.find(":name=systemd:") + 14);
  }
  if (path.rfind("/user.slice/", 0) != 0) return {};
  return "Token process " + name + " (pid " + std::to_string(pid) +
         ") not used: it runs in a login session or a user's own service manager (" + path +
         "), not at the console";
}

std::optional<SessionUser> TokenProcessUser(const std::string& token_process_name,
                                            const std::string& proc_root,
                                            std::vector<std::string>* refusals) {
  for (size_t start = 0; start <= token_process_name.size();) {
    size_t end = token_process_name.find(',', start);
    if (end == std::string::npos) end = token_process_name.size();
    const std::string name = token_process_name.substr(start, end - start);
    start = end + 1;
    if (name.empty()) continue;
    for (const uint32_t pid : FindProcessIds(name, proc_root, kMostTokenProcesses)) {
      const std::string refusal = TokenProcessPlaceRefusal(
          name, ProcessId(pid),
          ReadFile(proc_root + "/" + std::to_string(pid) + "/cgroup").value_or(""));
      if (!refusal.empty()) {
        if (refusals != nullptr) refusals->push_back(refusal);
        continue;
      }
      std::optional<std::pair<UserId, GroupId>> owner = ProcessOwner(pid, proc_root);
      if (owner) return SessionUser{owner->first, owner->second, ProcessId(pid)};
    }
  }
  return std::nullopt;
}

std::vector<std::string> SessionEnvironment(const SessionUser& user, const std::string& proc_root) {
  std::vector<std::string> session;
  if (user.session_process != 0) {
    session = ProcessEnvironment(uint32_t(user.session_process), proc_root);
  }
  if (!HasDisplay(session)) {
    ProcessId other = FindUserProcess(
        user.uid, [](ProcessId) { return true; }, proc_root);
    if (other != 0) {
      std::vector<std::string> other_env = ProcessEnvironment(uint32_t(other), proc_root);
      if (HasDisplay(other_env)) session = std::move(other_env);
    }
  }

  std::vector<std::string> env;
  for (std::string& var : CurrentEnvironment()) {
    if (!IsSessionVariable(VariableName(var))) env.push_back(std::move(var));
  }
  auto has = [&env](const std::string& name) {
    return std::any_of(env.begin(), env.end(),
                       [&name](const std::string& var) { return VariableName(var) == name; });
  };
  for (std::string& var : session) {
    std::string name = VariableName(var);
    if (IsSessionVariable(name) && !has(name)) env.push_back(std::move(var));
  }
  if (std::optional<Account> account = LookUpAccount(user.uid)) {
    if (!has("HOME")) env.push_back("HOME=" + account->home);
    if (!has("USER")) env.push_back("USER=" + account->name);
    if (!has("LOGNAME")) env.push_back("LOGNAME=" + account->name);
  }
  std::string runtime_dir = "/run/user/" + std::to_string(user.uid);
  struct stat st;
  if (!has("XDG_RUNTIME_DIR") && stat(runtime_dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    env.push_back("XDG_RUNTIME_DIR=" + runtime_dir);
  }
  return env;
}

std::string UserManagerSocket(UserId uid, const std::string& runtime_root) {
  const std::string path = runtime_root + "/" + std::to_string(uid) + "/systemd/private";
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) ? path : std::string();
}

std::string TransientUnitName(const std::string& program, uint64_t instance) {
  std::string name = program.substr(program.rfind('/') + 1);
  for (char& c : name) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '_' || c == '.' || c == '-';
    if (!plain) c = '_';
  }
  if (name.empty()) name = "program";
  return "app-vyr_lumo-" + name + "@" + std::to_string(instance) + ".service";
}

namespace {

// The program file `program` names, found as an exec would find it on
// `path_value`; 0 and the file, or ENOENT / EACCES as an exec would fail.
int ResolveProgram(const std::string& program, const char* path_value, std::string* file) {
  bool denied = false;
  for (const std::string& candidate : ExecCandidates(program, path_value)) {
    struct stat st;
    if (stat(candidate.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    if (access(candidate.c_str(), X_OK) == 0) {
      *file = candidate;
      return 0;
    }
    denied = true;
  }
  return denied ? EACCES : ENOENT;
}

// Starts `argv` (argv[0] a full path) in `working_dir` as a transient service
// in the user's own service manager, run by systemd-run as the user. False, with what went
// wrong in `why`, when the manager did not start it.
bool StartInUserManager(const std::vector<std::string>& argv, const std::string& working_dir,
                        const SpawnCredentials& credentials, const std::string& runtime_dir,
                        std::string* why) {
  static std::atomic<uint64_t> instance{0};
  ToolRun run;
  run.argv = {"systemd-run",
              "--user",
              "--quiet",
              "--collect",
              "--unit=" + TransientUnitName(argv[0], uint64_t(getpid()) * 1000000 + ++instance),
              "--description=Program kept running by the VYR Lumo service",
              "--property=Type=exec",
              "--working-directory=" + working_dir,
              "--"};
  run.argv.insert(run.argv.end(), argv.begin(), argv.end());
  // systemd-run reaches the manager through the runtime folder; nothing of
  // the service's own environment is handed on.
  const char* path = std::getenv("PATH");
  run.env = std::vector<std::string>{
      "PATH=" + std::string(path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin"),
      "XDG_RUNTIME_DIR=" + runtime_dir};
  run.credentials = credentials;
  run.timeout_ms = kUserManagerTimeoutMs;
  const ToolResult result = RunTool(run);
  if (result.Succeeded()) return true;
  switch (result.end) {
    case ToolResult::End::kNotStarted:
      *why = std::string("systemd-run cannot be started: ") + std::strerror(result.error);
      break;
    case ToolResult::End::kTimedOut:
      *why = "systemd-run did not answer within " + std::to_string(kUserManagerTimeoutMs) + " ms";
      break;
    default:
      *why = "systemd-run failed" + (result.end == ToolResult::End::kExited
                                         ? " with exit status " + std::to_string(result.exit_status)
                                         : std::string(" by a signal"));
  }
  return false;
}

}  // namespace

bool StartProcessAsUser(const std::string& command_line, const SessionUser& user,
                        const LogSink& log, const std::string& proc_root,
                        const std::string& runtime_root) {
  SpawnRequest request;
  int err = 0;
  if (!SplitCommandLine(command_line, &request.argv) || request.argv.empty()) {
    err = EINVAL;
  } else {
    // A service that is not root can only start programs as itself, and then
    // keeps its own groups.
    bool change_identity = geteuid() == 0 || user.uid != geteuid();
    SpawnCredentials credentials;
    credentials.uid = user.uid;
    if (std::optional<Account> account = LookUpAccount(user.uid)) {
      credentials.gid = account->gid;
      credentials.groups = SupplementaryGroups(account->name, account->gid);
    } else {
      credentials.gid = user.gid;
      credentials.groups = {user.gid};
    }
    // Where the user has a service manager of its own, the program starts
    // there as desktops start applications: in the user's session, with its
    // environment, outside this service's control group and sandbox.
    const std::string manager = change_identity ? UserManagerSocket(user.uid, runtime_root) : "";
    // The program by its full path, found once on the service's own PATH,
    // and started in its own folder; a path relative to the service's
    // current folder names nothing the administrator can be sure of.
    std::string file;
    const std::string& program = request.argv[0];
    if (program.find('/') != std::string::npos && program[0] != '/') {
      if (log) log("Program path is not a full path, not started: " + command_line);
      err = EINVAL;
    } else {
      err = ResolveProgram(program, std::getenv("PATH"), &file);
    }
    if (err == 0) {
      request.argv[0] = file;
      request.working_dir = file.substr(0, file.rfind('/'));
      if (request.working_dir.empty()) request.working_dir = "/";
    }
    if (err == 0 && !manager.empty()) {
      std::string why;
      if (StartInUserManager(request.argv, request.working_dir, credentials,
                             runtime_root + "/" + std::to_string(user.uid), &why))
        return true;
      if (log) log("Start in the user's service manager failed (" + why + "); starting directly");
    }
    if (err == 0) {
      if (change_identity) request.credentials = std::move(credentials);
      request.env = SessionEnvironment(user, proc_root);
      err = SpawnDetached(request);
    }
  }
  if (err == 0) return true;
  if (log) log("CreateProcessAsUser fail, GetLastError = " + std::to_string(err));
  return false;
}

bool StartProcessAsConsoleUser(const std::string& command_line,
                               const std::string& token_process_name, const LogSink& log,
                               const std::string& proc_root, const std::string& runtime_root) {
  const SeatAnswer seat = ActiveSeat(proc_root);
  std::optional<SessionUser> user = seat.user;
  if (TokenProcessMayStandForTheConsole(seat)) {
    std::vector<std::string> refusals;
    user = TokenProcessUser(token_process_name, proc_root, &refusals);
    if (!user && log) {
      for (const std::string& refusal : refusals) log(refusal);
    }
  }
  if (!user) return false;
  return StartProcessAsUser(command_line, *user, log, proc_root, runtime_root);
}

bool StartProcessAsConsoleUser(const std::string& command_line,
                               const std::string& token_process_name, const LogSink& log) {
  return StartProcessAsConsoleUser(command_line, token_process_name, log, kProcRoot,
                                   kUserRuntimeRoot);
}

}  // namespace vyr
