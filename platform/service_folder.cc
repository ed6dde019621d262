// The check of a service folder, the same on every system over each
// system's judge and calls.
#include "platform/service_folder.h"

#include <chrono>

#include "platform/file.h"
#include "platform/stop_record.h"

namespace vyr {
namespace {

constexpr const char* kAsideMark = ".untrusted.";

// A free name beside `path` to move it aside to.
std::string AsideName(const std::string& path, int attempt) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
  std::string name = path;
  name.append(kAsideMark).append(std::to_string(seconds));
  if (attempt > 0) name.append("-").append(std::to_string(attempt));
  return name;
}

// Moves `path` aside; the name it went to, or empty with *error.
std::string MoveAsideFree(const std::string& path, std::string* error) {
  for (int attempt = 0; attempt < 10; ++attempt) {
    const std::string aside = AsideName(path, attempt);
    if (MoveAside(path, aside, error)) return aside;
  }
  return {};
}

// "<what> <path> <reason><tail>", built by appending (the compiler's
// overlap warning misfires on long chains of +).
std::string Line(const char* what, const std::string& path, const std::string& reason,
                 const std::string& tail) {
  std::string line = what;
  line.append(" ").append(path).append(" ").append(reason).append(tail);
  return line;
}

bool EndsWith(const std::string& text, const char* end) {
  const std::string e(end);
  return text.size() >= e.size() && text.compare(text.size() - e.size(), e.size(), e) == 0;
}

void CheckEntries(const std::string& dir, const TrustJudge& judge, FolderCheck* check) {
  for (const std::string& name : FolderEntries(dir)) {
    if (name.find(kAsideMark) != std::string::npos) continue;
    const std::string path = PathInFolder(dir, name);
    const ObjectRole role = IsFolderAt(path) ? ObjectRole::kServiceFolder : RoleOfFileName(name);
    bool missing = false;
    const TrustJudgement j = judge(path, role, &missing);
    if (missing) continue;  // gone meanwhile
    std::string error;
    switch (j.verdict) {
      case TrustVerdict::kTrusted:
        break;
      case TrustVerdict::kRefused: {
        // The service never follows a link nor opens what is no plain
        // file; what it or an administrator put there stays.
        if (!j.foreign) break;
        const std::string aside = MoveAsideFree(path, &error);
        check->said.push_back(
            aside.empty() ? Line("File", path, j.reason, " and cannot be moved aside: " + error)
                          : Line("File", path, j.reason, ": moved aside to " + aside));
        break;
      }
      case TrustVerdict::kTighten:
      case TrustVerdict::kReapply:
        if (!SetObjectPermissions(path, role, &error)) {
          if (j.verdict == TrustVerdict::kTighten)
            check->said.push_back(
                Line("File", path, j.reason, " and its permissions cannot be set: " + error));
        } else if (j.verdict == TrustVerdict::kTighten) {
          check->said.push_back(Line("File", path, j.reason, ": its permissions set again"));
        }
        break;
    }
  }
}

}  // namespace

bool EnsureServiceFolder(const std::string& dir, std::string* error) {
  if (dir.empty() || FileExists(dir)) return true;
  // Made meanwhile by another process: as good.
  return MakeServiceFolder(dir, error) || FileExists(dir);
}

ObjectRole RoleOfFileName(const std::string& name) {
  if (EndsWith(name, ".lock") || EndsWith(name, ".stopped") ||
      name.find(".tmp") != std::string::npos)
    return ObjectRole::kPrivateFile;
  return ObjectRole::kUserReadableFile;
}

FolderCheck SecureServiceFolder(const std::string& dir, const TrustJudge& judge) {
  FolderCheck check;
  std::string error;
  bool missing = false;
  const TrustJudgement j = judge(dir, ObjectRole::kServiceFolder, &missing);
  bool fresh = false;
  if (!missing && j.verdict == TrustVerdict::kRefused) {
    const std::string aside = MoveAsideFree(dir, &error);
    if (aside.empty()) {
      check.said.push_back(
          Line("Folder", dir, j.reason,
               " and cannot be moved aside: " + error + "; nothing is kept there"));
      return check;
    }
    check.said.push_back(
        Line("Folder", dir, j.reason, ": moved aside to " + aside + ", a new one made"));
    missing = true;
  }
  if (missing) {
    if (!MakeServiceFolder(dir, &error)) {
      check.said.push_back(Line("Folder", dir, "cannot be made: ", error));
      return check;
    }
    fresh = true;
  } else if (j.verdict == TrustVerdict::kTighten || j.verdict == TrustVerdict::kReapply) {
    const bool set = SetObjectPermissions(dir, ObjectRole::kServiceFolder, &error);
    // Permissions set again only for their form opened nothing: a failure
    // there is no news either.
    if (!set && j.verdict == TrustVerdict::kTighten)
      check.said.push_back(
          Line("Folder", dir, j.reason, " and its permissions cannot be set: " + error));
    else if (set && j.verdict == TrustVerdict::kTighten)
      check.said.push_back(
          Line("Folder", dir, j.reason, ": its permissions set again, what it holds kept"));
  }
  if (!fresh) CheckEntries(dir, judge, &check);
  check.usable = true;
  return check;
}

}  // namespace vyr
