// The folders the service keeps its state and status in, made and checked so
// that nothing an ordinary user put there or left open steers what the
// service writes: a folder that is not the service's own (a link, another
// account's) is moved aside, kept for whoever looks into it, and made anew;
// one of its own left too open is tightened in place, keeping what it holds;
// a file in it that another account owns is moved aside.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/folder_trust.h"

namespace vyr {

/// What a folder or file is for, which says what it must be.
enum class ObjectRole {
  /// A folder the service writes in (Windows: the protected state folder).
  kServiceFolder,
  /// A file no other account may open (locks, the stop record, temporary
  /// files).
  kPrivateFile,
  /// A file users may read and only the service and administrators change.
  kUserReadableFile,
};

/// The role of a file named `name` in a service folder: private for locks
/// (".lock"), the stop record (".stopped") and temporary files (".tmp");
/// user-readable otherwise.
ObjectRole RoleOfFileName(const std::string& name);

/// The judge's answer for what lies at `path` in `role`, looked at without
/// following a link; *missing true (and the answer meaningless) when
/// nothing lies there.
TrustJudgement JudgeObjectAt(const std::string& path, ObjectRole role, bool* missing);

using TrustJudge =
    std::function<TrustJudgement(const std::string& path, ObjectRole role, bool* missing)>;

/// What SecureServiceFolder found and did.
struct FolderCheck {
  /// The folder is there now, and the service's own.
  bool usable = false;
  /// What was found and done, one line each, for the log and as warnings
  /// for the system's log; none when all was as it should be.
  std::vector<std::string> said;
};

/// Makes the folder `dir` when missing (its parents as well) with the
/// permissions of a service folder, or checks the one there with `judge`:
/// refused, it is moved aside to "<dir>.untrusted.<seconds since 1970>" and
/// made anew; too open, its permissions are set again in place. Then each
/// entry of a folder that was there already: another account's is moved
/// aside to "<name>.untrusted.<seconds>" within it (a link or anything else
/// of the service's own or an administrator's stays: nothing follows or
/// opens it); one too open
/// is tightened (a folder in it is judged as a folder, a file by its name's
/// role). Entries already moved aside are left as they are.
FolderCheck SecureServiceFolder(const std::string& dir, const TrustJudge& judge = JudgeObjectAt);

/// Makes `dir` as SecureServiceFolder makes it when nothing is there; what
/// is there is left as it is (the service checks it at its start). For the
/// tools, which may come first. False, with the reason in *error.
bool EnsureServiceFolder(const std::string& dir, std::string* error);

/// Whether the service program's INSTALL switch makes and checks the state
/// folder: on Windows, where the setup relies on it; not on Linux, where
/// the service manager makes the folders (root's, 0755) as it starts the
/// service.
extern const bool kInstallMakesServiceFolder;

// The system's side.

/// Makes `dir` (its parents as they would be made anyway) with the
/// permissions of a service folder: Linux 0755 whatever the umask; Windows
/// owner Administrators, SYSTEM and Administrators full control, Users read
/// and execute, inheritance cut. False, with the reason in *error, also
/// when something is there already.
bool MakeServiceFolder(const std::string& dir, std::string* error);

/// Sets the permissions of `role` on what lies at `path`, without following
/// a link there; what it holds is kept. False, with the reason in *error.
bool SetObjectPermissions(const std::string& path, ObjectRole role, std::string* error);

/// Renames `from` to `to` without following a link at `from` and without
/// replacing anything at `to`. False, with the reason in *error.
bool MoveAside(const std::string& from, const std::string& to, std::string* error);

/// True when `path` is a folder itself, not a link to one.
bool IsFolderAt(const std::string& path);

/// The names in the folder `dir` ("." and ".." left out), none when it
/// cannot be read.
std::vector<std::string> FolderEntries(const std::string& dir);

}  // namespace vyr
