/*
 * Turns the description of a folder or file into a verdict on its use, and supplies the
 * descriptors and modes such objects are made with. A Windows description goes through ParseSddl,
 * which cuts the text into sections and hands the DACL to ParseDacl; the judge then weighs owner,
 * entries and inheritance. The Linux judge compares type, owner and mode bits directly. Nothing
 * here touches the file system or keeps state between calls. In both judges the first finding
 * decides, and refusals are tested before the milder verdicts.
 */
#include "platform/folder_trust.h"

#include <cstdio>
#include <cstdlib>

namespace vyr {
namespace {

// Numeric forms, because SIDs are compared after SidOfSddl has replaced the aliases.
constexpr const char* kSystem = "S-1-5-18";
constexpr const char* kAdministrators = "S-1-5-32-544";
constexpr const char* kTrustedInstaller =
    "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";
constexpr const char* kCreatorOwner = "S-1-3-0";
constexpr const char* kOwnerRights = "S-1-3-4";

struct Alias {
  const char* alias;
  const char* sid;
};

// The aliases the system writes for well-known SIDs in a DACL or as owner.
constexpr Alias kAliases[] = {
    {"SY", "S-1-5-18"},     {"BA", "S-1-5-32-544"}, {"BU", "S-1-5-32-545"}, {"BG", "S-1-5-32-546"},
    {"PU", "S-1-5-32-547"}, {"SO", "S-1-5-32-549"}, {"BO", "S-1-5-32-551"}, {"RD", "S-1-5-32-555"},
    {"IS", "S-1-5-32-568"}, {"WD", "S-1-1-0"},      {"CO", "S-1-3-0"},      {"CG", "S-1-3-1"},
    {"OW", "S-1-3-4"},      {"NU", "S-1-5-2"},      {"IU", "S-1-5-4"},      {"SU", "S-1-5-6"},
    {"AN", "S-1-5-7"},      {"ED", "S-1-5-9"},      {"PS", "S-1-5-10"},     {"AU", "S-1-5-11"},
    {"RC", "S-1-5-12"},     {"LS", "S-1-5-19"},     {"NS", "S-1-5-20"},     {"WR", "S-1-5-33"},
    {"AC", "S-1-15-2-1"},
};

// Rights that change an object or what a folder holds: write and append
// (add file, add subfolder), extended attributes, delete a child, write
// attributes, delete, change the DACL or the owner, the system's audit
// list, and the generic and maximum forms.
constexpr uint32_t kChangeRights = 0x2 | 0x4 | 0x10 | 0x40 | 0x100 | 0x10000 | 0x40000 | 0x80000 |
                                   0x1000000 | 0x2000000 | 0x10000000 | 0x40000000;

struct RightCode {
  const char* code;
  uint32_t mask;
};

// The same two letters can stand for something else in kAliases: WD is the mask 0x40000 as a right
// but S-1-1-0 as an account. Each field must be looked up in its own table.
constexpr RightCode kRightCodes[] = {
    {"GA", 0x10000000}, {"GR", 0x80000000}, {"GW", 0x40000000}, {"GX", 0x20000000},
    {"RC", 0x20000},    {"SD", 0x10000},    {"WD", 0x40000},    {"WO", 0x80000},
    {"RP", 0x10},       {"WP", 0x20},       {"CC", 0x1},        {"DC", 0x2},
    {"LC", 0x4},        {"SW", 0x8},        {"LO", 0x80},       {"DT", 0x40},
    {"CR", 0x100},      {"FA", 0x1f01ff},   {"FR", 0x120089},   {"FW", 0x120116},
    {"FX", 0x1200a0},   {"KA", 0xf003f},    {"KR", 0x20019},    {"KW", 0x20006},
    {"KX", 0x20019},
};

// Reads the rights field of an entry, either one number or a run of two-letter codes whose masks
// are ORed: DCLCRPCR gives 0x2 | 0x4 | 0x10 | 0x100 = 0x116. An empty field is readable and grants
// nothing. After a false return `rights` may hold part of the codes.
bool ParseRights(std::string_view text, uint32_t* rights) {
  *rights = 0;
  if (text.empty()) return true;
  if (text[0] >= '0' && text[0] <= '9') {
    // strtoul needs a terminating NUL, which a view into the longer SDDL text does not have.
    const std::string s(text);
    char* end = nullptr;
    // Base 0 takes the base from the prefix, so 0x1200a9 is read as hexadecimal.
    const unsigned long value = std::strtoul(s.c_str(), &end, 0);
    if (end == s.c_str() || *end != '\0') return false;
    *rights = static_cast<uint32_t>(value);
    return true;
  }
  if (text.size() % 2 != 0) return false;
  for (size_t i = 0; i < text.size(); i += 2) {
    const std::string_view code = text.substr(i, 2);
    bool known = false;
    for (const RightCode& r : kRightCodes) {
      if (code == r.code) {
        *rights |= r.mask;
        known = true;
        break;
      }
    }
    // One unknown code makes the whole text unreadable, so the object is refused instead of being
    // judged with a right left out.
    if (!known) return false;
  }
  return true;
}

// Where the section that begins at or after `from` starts: "O:", "G:",
// "D:" or "S:" outside an ACE's parentheses; the text's size when none.
size_t NextSection(std::string_view text, size_t from) {
  // Letters count only at depth 0 and with a colon after them. In O:BAD:PAI a search from 2 passes
  // B and A and stops at index 4, the D; the S of S-1-5-18 is passed over because a hyphen follows
  // it.
  int depth = 0;
  for (size_t i = from; i < text.size(); ++i) {
    if (text[i] == '(') ++depth;
    if (text[i] == ')') --depth;
    if (depth == 0 && i + 1 < text.size() && text[i + 1] == ':' &&
        (text[i] == 'O' || text[i] == 'G' || text[i] == 'D' || text[i] == 'S'))
      return i;
  }
  return text.size();
}

// Empty fields are kept, so positions stay fixed: A;OICI;FA;;;SY gives six fields with the SID at
// index 5. The views point into the caller's text and must not outlive it.
std::vector<std::string_view> SplitFields(std::string_view ace) {
  std::vector<std::string_view> fields;
  size_t start = 0;
  for (;;) {
    const size_t semi = ace.find(';', start);
    if (semi == std::string_view::npos) {
      fields.push_back(ace.substr(start));
      return fields;
    }
    fields.push_back(ace.substr(start, semi - start));
    start = semi + 1;
  }
}

bool ParseDacl(std::string_view body, SddlParts* parts) {
  // ParseSddl has cleared `parts`, so has_dacl is still false here. A DACL that is present but has
  // no entries is a different case: has_dacl is true and `aces` stays empty.
  if (body == "NO_ACCESS_CONTROL") return true;  // a null DACL
  parts->has_dacl = true;
  size_t i = 0;
  while (i < body.size() && body[i] != '(') ++i;
  const std::string_view flags = body.substr(0, i);
  if (flags.find("NO_ACCESS_CONTROL") != std::string_view::npos) {
    parts->has_dacl = false;
    return true;
  }
  // Only the text before the first parenthesis is searched: PAI is protected, AI is not.
  parts->dacl_protected = flags.find('P') != std::string_view::npos;
  while (i < body.size()) {
    if (body[i] != '(') return false;
    // A conditional entry holds parentheses of its own. In (XA;;FA;;;WD;(Member_of {SID(BA)})) the
    // depth rises to 3, and only the last parenthesis brings it back to 0 and ends the entry.
    int depth = 0;
    size_t end = i;
    for (; end < body.size(); ++end) {
      if (body[end] == '(') ++depth;
      if (body[end] == ')' && --depth == 0) break;
    }
    if (end == body.size()) return false;
    const std::vector<std::string_view> fields = SplitFields(body.substr(i + 1, end - i - 1));
    // The SID is the sixth field, so a shorter entry names no account. A seventh, such as a
    // condition, is accepted and not read.
    if (fields.size() < 6) return false;
    SddlAce ace;
    ace.type = std::string(fields[0]);
    ace.flags = std::string(fields[1]);
    if (!ParseRights(fields[2], &ace.rights)) return false;
    ace.sid = SidOfSddl(fields[5]);
    parts->aces.push_back(std::move(ace));
    i = end + 1;
  }
  return true;
}

bool IsAllow(const std::string& type) {
  // Allow, object allow, and the conditional (callback) forms, which may
  // allow: taken as allowing.
  return type == "A" || type == "OA" || type == "XA" || type == "ZA";
}

// `self` must already be in the form SidOfSddl gives. When it is empty it adds no one; without
// that check an entry with an empty SID field would match it.
bool TrustedSid(const std::string& sid, const std::string& self) {
  return sid == kSystem || sid == kAdministrators || sid == kTrustedInstaller ||
         (!self.empty() && sid == self) ||
         // The machine's own built-in Administrator account, which the
         // system writes only as an alias.
         sid == "LA";
}

// `foreign` may be left out once the owner has been found to be a trusted one.
TrustJudgement Judged(TrustVerdict verdict, std::string reason, bool foreign = false) {
  return TrustJudgement{verdict, std::move(reason), foreign};
}

// The mask leaves at most four octal digits, so with the leading 0 and the NUL the text fits the
// buffer easily.
std::string Octal(uint32_t mode) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0%o", mode & 07777);
  return buf;
}

}  // namespace

const char* TrustVerdictName(TrustVerdict verdict) {
  switch (verdict) {
    case TrustVerdict::kTrusted:
      return "trusted";
    case TrustVerdict::kReapply:
      return "reapply";
    case TrustVerdict::kTighten:
      return "tighten";
    case TrustVerdict::kRefused:
      return "refused";
  }
  return "?";
}

// The texts for files name no owner, so JudgeWindowsObject would refuse them as they stand; a real
// object's text carries the owner it got when made. The folder's entries carry OICI, so files and
// folders made inside inherit them.
std::string WindowsDescriptorSddl(WindowsObjectKind kind) {
  switch (kind) {
    case WindowsObjectKind::kStateFolder:
      // Users read and execute (list, traverse, read): 0x1200a9.
      return "O:BAD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)";
    case WindowsObjectKind::kPrivateFile:
      return "D:P(A;;FA;;;SY)(A;;FA;;;BA)";
    case WindowsObjectKind::kUserReadableFile:
      return "D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FR;;;BU)";
  }
  return {};
}

// Text not in the table comes back unchanged, so numeric SIDs pass through and LA stays LA, the
// form TrustedSid compares with.
std::string SidOfSddl(std::string_view sid) {
  for (const Alias& a : kAliases)
    if (sid == a.alias) return a.sid;
  return std::string(sid);
}

bool ParseSddl(std::string_view sddl, SddlParts* parts) {
  *parts = SddlParts();
  size_t at = NextSection(sddl, 0);
  // Text before the first section makes the whole unreadable. An empty text is readable but has no
  // owner.
  if (at != 0 && !sddl.empty()) return false;
  while (at < sddl.size()) {
    const char section = sddl[at];
    // Starting 2 further on skips this section's own letter and colon, so `next` always lies past
    // `at` and the loop ends. For O:BAD:PAI, `next` is 4 and the body is BA.
    const size_t next = NextSection(sddl, at + 2);
    const std::string_view body = sddl.substr(at + 2, next - at - 2);
    if (section == 'O') {
      if (body.empty()) return false;
      parts->owner = SidOfSddl(body);
    } else if (section == 'D') {
      if (!ParseDacl(body, parts)) return false;
    }
    at = next;
  }
  return true;
}

TrustJudgement JudgeWindowsObject(std::string_view sddl, bool reparse_point,
                                  std::string_view self_sid, WindowsObjectKind kind) {
  SddlParts parts;
  const bool readable = ParseSddl(sddl, &parts);
  const std::string self = SidOfSddl(self_sid);
  // Worked out before any verdict, so that a link too reports whose it is. An unreadable text or a
  // missing owner counts as foreign.
  const bool foreign = !readable || parts.owner.empty() || !TrustedSid(parts.owner, self);
  if (reparse_point) return Judged(TrustVerdict::kRefused, "is a link (a reparse point)", foreign);
  if (!readable)
    return Judged(TrustVerdict::kRefused, "has permissions that cannot be read", foreign);
  if (parts.owner.empty()) return Judged(TrustVerdict::kRefused, "has no owner", foreign);
  if (foreign)
    return Judged(TrustVerdict::kRefused, "is owned by another account (" + parts.owner + ")",
                  foreign);
  if (!parts.has_dacl)
    return Judged(TrustVerdict::kTighten, "has no access list: every account may change it");
  const bool is_private = kind == WindowsObjectKind::kPrivateFile;
  // Deny entries are skipped, not subtracted, so an allowed right counts even if another entry
  // denies it. The entry's flags are not consulted either.
  for (const SddlAce& ace : parts.aces) {
    if (!IsAllow(ace.type) || TrustedSid(ace.sid, self)) continue;
    // What the creator of a child gets, or the owner: an account that can
    // create nothing here and owns nothing here gains nothing by them.
    if (ace.sid == kCreatorOwner || ace.sid == kOwnerRights) continue;
    // Users' 0x1200a9 shares no bit with kChangeRights and passes; 0x1301bf shares 0x10116 and
    // does not.
    if (ace.rights & kChangeRights)
      return Judged(TrustVerdict::kTighten, "lets another account (" + ace.sid + ") change it");
    // Synchronize alone opens nothing.
    if (is_private && (ace.rights & ~0x100000u) != 0)
      return Judged(TrustVerdict::kTighten, "lets another account (" + ace.sid + ") open it");
  }
  // Reached only when no entry was found too open, so inheritance alone never hides a graver
  // finding. Files may inherit.
  if (kind == WindowsObjectKind::kStateFolder && !parts.dacl_protected)
    return Judged(TrustVerdict::kReapply, "inherits permissions from the folder above");
  return Judged(TrustVerdict::kTrusted, "");
}

uint32_t PosixModeOf(PosixObjectKind kind) {
  switch (kind) {
    case PosixObjectKind::kFolder:
      return 0755;
    case PosixObjectKind::kUserReadableFile:
      return 0644;
    case PosixObjectKind::kPrivateFile:
      return 0600;
  }
  return 0;
}

TrustJudgement JudgePosixObject(const PosixObject& object, uint32_t self_uid,
                                PosixObjectKind kind) {
  // A foreign uid is noted first but refused last, so a link or a wrong type is named as the
  // reason.
  const bool foreign = object.uid != 0 && object.uid != self_uid;
  if (object.type == PosixType::kLink)
    return Judged(TrustVerdict::kRefused, "is a symbolic link", foreign);
  const bool want_folder = kind == PosixObjectKind::kFolder;
  if (want_folder && object.type != PosixType::kFolder)
    return Judged(TrustVerdict::kRefused, "is not a folder", foreign);
  if (!want_folder && object.type != PosixType::kFile)
    return Judged(TrustVerdict::kRefused, "is not a plain file", foreign);
  if (foreign)
    return Judged(TrustVerdict::kRefused,
                  "is owned by another account (uid " + std::to_string(object.uid) + ")", foreign);
  const uint32_t allowed = PosixModeOf(kind);
  // Only extra bits count: 0700 passes for a folder, while 0775 leaves 020 and 02755 leaves 02000.
  if ((object.mode & 07777 & ~allowed) != 0)
    return Judged(TrustVerdict::kTighten,
                  "has mode " + Octal(object.mode) + ", more than " + Octal(allowed));
  return Judged(TrustVerdict::kTrusted, "");
}

}  // namespace vyr
