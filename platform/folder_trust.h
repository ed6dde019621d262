// Whether a folder or file that the service and the tools write in can be
// trusted, and the permissions they make such things with. The service and
// the tools run as SYSTEM or root; an ordinary user must not be able to
// steer what they write, hold what they lock or read what only they may.
// The rules are written once here over each system's description of an
// object (Windows: its owner and DACL as SDDL text; Linux: its owner and
// mode), so that they can be read and tested as tables.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vyr {

/// What is to be done with a folder or file that the judge has looked at.
enum class TrustVerdict {
  /// As it should be: used as it is.
  kTrusted,
  /// Ours, and no other account can change it, but its permissions differ
  /// from ours (inheritance not cut): they are set again without a word.
  kReapply,
  /// Ours, but other accounts may change it (a folder made by an older
  /// version, a file that inherited too much): its permissions are set again
  /// in place, its content kept, and that is said.
  kTighten,
  /// Not ours: a link (any reparse point) or another account's. Never
  /// used; moved aside (kept for whoever looks into it) and made anew.
  kRefused,
};

struct TrustJudgement {
  TrustVerdict verdict = TrustVerdict::kTrusted;
  /// For the log, when the verdict is not kTrusted: what was found.
  std::string reason;
  /// Its owner is another account than those trusted, whatever else was
  /// found (a link of another account's is also refused as a link).
  bool foreign = false;
};

/// The judge's text for a verdict: "trusted", "reapply", "tighten",
/// "refused".
const char* TrustVerdictName(TrustVerdict verdict);

// ---- Windows: security descriptors as SDDL text ----

/// What an object is made with or set to.
enum class WindowsObjectKind {
  /// The state folder: owner Administrators; SYSTEM and Administrators full
  /// control, Users read and execute, for the folder and all it holds;
  /// inheritance from the folder above cut.
  kStateFolder,
  /// A file only the service and administrators may open at all: the board
  /// lock, the stop record, the write locks, temporary files.
  kPrivateFile,
  /// A file users may read and only the service and administrators change:
  /// the status file, the metrics file, the log, the history.
  kUserReadableFile,
};

/// The descriptor (owner and DACL, SDDL) that `kind` is made with.
std::string WindowsDescriptorSddl(WindowsObjectKind kind);

/// The judge on Windows. `sddl` is the object's owner and DACL ("O:...D:..."
/// as the system converts them to text); `reparse_point` whether its
/// attributes carry FILE_ATTRIBUTE_REPARSE_POINT; `self_sid` the SID of the
/// account this process runs as ("S-1-5-18" for the service), which owns
/// what this process made. Refused: a reparse point, no owner, or an owner
/// other than SYSTEM, Administrators, TrustedInstaller or `self_sid`.
/// Tighten: no DACL, or one that gives another account any right to
/// change the object or what it holds (write, append, delete, change
/// permissions or owner, generic write or all), also through an ACE that
/// only its children inherit. Reapply: `kind` wants inheritance cut (the
/// state folder) and the DACL is not protected, or `kind` is private and
/// other accounts may read it.
TrustJudgement JudgeWindowsObject(std::string_view sddl, bool reparse_point,
                                  std::string_view self_sid, WindowsObjectKind kind);

/// A SID written in SDDL ("SY", "BA", "S-1-5-18") in its numeric form
/// ("S-1-5-18"); the text itself when it is no alias known here.
std::string SidOfSddl(std::string_view sid);

/// One access control entry of an SDDL DACL, as far as the judge needs it.
struct SddlAce {
  std::string type;   // "A" allow, "D" deny, others as written
  std::string flags;  // "OICI", "IO", "ID", ...
  uint32_t rights = 0;
  std::string sid;  // numeric form
};

/// The parts of an SDDL text the judge reads. `has_dacl` false for a text
/// without "D:", or "D:NO_ACCESS_CONTROL" (a null DACL: everyone may do
/// everything). False when the text cannot be read.
struct SddlParts {
  std::string owner;  // numeric form, empty when absent
  bool has_dacl = false;
  bool dacl_protected = false;
  std::vector<SddlAce> aces;
};
bool ParseSddl(std::string_view sddl, SddlParts* parts);

// ---- Linux: owner and mode ----

/// What the judge needs of an object on Linux, read with lstat (never
/// following a link).
enum class PosixType { kFile, kFolder, kLink, kOther };
struct PosixObject {
  PosixType type = PosixType::kFile;  // kOther: a FIFO, socket or device
  uint32_t uid = 0;
  uint32_t mode = 0;  // permission bits (07777)
};

/// What an object must be on Linux.
enum class PosixObjectKind {
  /// A folder the service writes in: 0755 at most.
  kFolder,
  /// A file others may read: 0644 at most.
  kUserReadableFile,
  /// A file no other account may open: 0600 at most (the board lock).
  kPrivateFile,
};

/// The mode `kind` is made with.
uint32_t PosixModeOf(PosixObjectKind kind);

/// The judge on Linux: refused when `object` is a link, of another kind than
/// `kind` (a file where a folder belongs, anything but a plain file where a
/// file does) or owned by another account than root or `self_uid`; tighten
/// when its mode has bits that `kind` does not allow (group or others may
/// write; for a private file, open at all; set-id bits).
TrustJudgement JudgePosixObject(const PosixObject& object, uint32_t self_uid, PosixObjectKind kind);

}  // namespace vyr
