// The judge of folders and files and the permissions things are made with,
// as tables: Windows descriptors as the system writes them in SDDL, Linux
// owners and modes.
#include "platform/folder_trust.h"

#include <gtest/gtest.h>

namespace vyr {
namespace {

// Equal to SYSTEM's SID, which is trusted anyway, so rows that pass it as `self` show the verdict
// without any trust added by the running account. The row that passes kWineUser shows what `self`
// adds.
constexpr const char* kService = "S-1-5-18";
// The account Wine runs every program as.
constexpr const char* kWineUser = "S-1-5-21-0-0-0-1000";

// One call of JudgeWindowsObject and the answer it must give. The reparse point is a separate
// field because the judge takes it as an argument of its own, not from the SDDL text.
struct WindowsCase {
  const char* what;
  const char* sddl;
  bool reparse_point;
  const char* self;
  WindowsObjectKind kind;
  TrustVerdict verdict;
  const char* reason_part;  // a part of the reason given; "" when trusted
};

constexpr WindowsObjectKind kFolder = WindowsObjectKind::kStateFolder;
constexpr WindowsObjectKind kPrivate = WindowsObjectKind::kPrivateFile;
constexpr WindowsObjectKind kReadable = WindowsObjectKind::kUserReadableFile;

// The rows cover each verdict and the order of the tests behind it. In the row made by an older
// version, the last entry's DCLCRPCR is 0x116, wholly inside kChangeRights; the DACL is also
// unprotected, but the entries are judged first, so the answer is tighten and not reapply. The row
// that cannot be read has five fields in its entry where six are needed. The lock users may only
// wait on grants 0x100000, which the private check masks out, leaving 0.
const WindowsCase kWindowsCases[] = {
    {"the state folder as made", "O:BAD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)",
     false, kService, kFolder, TrustVerdict::kTrusted, ""},
    {"owned by SYSTEM, numeric SIDs",
     "O:S-1-5-18D:P(A;OICI;FA;;;S-1-5-18)(A;OICI;FA;;;S-1-5-32-544)(A;OICI;0x1200a9;;;S-1-5-32-"
     "545)",
     false, kService, kFolder, TrustVerdict::kTrusted, ""},
    {"owned by TrustedInstaller",
     "O:S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464D:PAI(A;OICI;FA;;;SY)", false,
     kService, kFolder, TrustVerdict::kTrusted, ""},
    {"owned by the built-in Administrator", "O:LAD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", false,
     kService, kFolder, TrustVerdict::kTrusted, ""},
    {"made by an older version under ProgramData",
     "O:SYD:AI(A;OICIID;FA;;;SY)(A;OICIIOID;GA;;;CO)(A;OICIID;FA;;;BA)(A;OICIID;0x1200a9;;;BU)(A;"
     "CIID;DCLCRPCR;;;BU)",
     false, kService, kFolder, TrustVerdict::kTighten, "(S-1-5-32-545) change it"},
    {"made by a user before the installation",
     "O:S-1-5-21-111-222-333-1001D:AI(A;OICIID;FA;;;SY)(A;OICIID;FA;;;BA)(A;OICIIOID;GA;;;CO)",
     false, kService, kFolder, TrustVerdict::kRefused, "owned by another account (S-1-5-21-111"},
    {"owned by Users", "O:BUD:PAI(A;OICI;FA;;;SY)", false, kService, kFolder,
     TrustVerdict::kRefused, "(S-1-5-32-545)"},
    {"a junction put in its place", "O:BAD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", true, kService,
     kFolder, TrustVerdict::kRefused, "reparse point"},
    {"no owner in the text", "D:PAI(A;OICI;FA;;;SY)", false, kService, kFolder,
     TrustVerdict::kRefused, "no owner"},
    {"text that cannot be read", "O:BAD:P(A;OICI;FA;;SY)", false, kService, kFolder,
     TrustVerdict::kRefused, "cannot be read"},
    {"a right code unknown", "O:BAD:P(A;OICI;QQ;;;SY)", false, kService, kFolder,
     TrustVerdict::kRefused, "cannot be read"},
    {"a null DACL", "O:BAD:NO_ACCESS_CONTROL", false, kService, kFolder, TrustVerdict::kTighten,
     "no access list"},
    {"no DACL in the text", "O:BA", false, kService, kFolder, TrustVerdict::kTighten,
     "no access list"},
    {"everyone full control", "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;WD)", false, kService, kFolder,
     TrustVerdict::kTighten, "(S-1-1-0) change it"},
    {"users may add files, for the children only", "O:BAD:P(A;OICI;FA;;;SY)(A;OICIIO;0x2;;;BU)",
     false, kService, kFolder, TrustVerdict::kTighten, "(S-1-5-32-545)"},
    {"an object ACE that lets users write", "O:BAD:P(OA;;DC;;;BU)", false, kService, kFolder,
     TrustVerdict::kTighten, "(S-1-5-32-545)"},
    {"a conditional ACE that may allow everything",
     "O:BAD:P(A;;FA;;;SY)(XA;;FA;;;WD;(Member_of {SID(BA)}))", false, kService, kFolder,
     TrustVerdict::kTighten, "(S-1-1-0)"},
    {"users denied writing, allowed reading", "O:BAD:P(D;OICI;FW;;;BU)(A;OICI;FR;;;BU)", false,
     kService, kFolder, TrustVerdict::kTrusted, ""},
    {"users may change only its permissions", "O:BAD:P(A;;WD;;;BU)", false, kService, kFolder,
     TrustVerdict::kTighten, "(S-1-5-32-545)"},
    {"creator owner full control on children", "O:BAD:P(A;OICI;FA;;;SY)(A;OICIIO;GA;;;CO)", false,
     kService, kFolder, TrustVerdict::kTrusted, ""},
    {"not protected, nobody else may write", "O:BAD:AI(A;OICIID;FA;;;SY)(A;OICIID;FA;;;BA)", false,
     kService, kFolder, TrustVerdict::kReapply, "inherits"},
    // Wine keeps no descriptors: what it shows for a folder this process
    // made, whatever it was made with.
    {"Wine's default for the process's own folder",
     "O:S-1-5-21-0-0-0-1000D:(A;OICI;FA;;;SY)(A;OICI;FA;;;S-1-5-21-0-0-0-1000)", false, kWineUser,
     kFolder, TrustVerdict::kReapply, "inherits"},
    {"another account's folder under Wine",
     "O:S-1-5-21-0-0-0-1000D:(A;OICI;FA;;;SY)(A;OICI;FA;;;S-1-5-21-0-0-0-1000)", false, kService,
     kFolder, TrustVerdict::kRefused, "(S-1-5-21-0-0-0-1000)"},
    {"the lock as made", "O:SYD:P(A;;FA;;;SY)(A;;FA;;;BA)", false, kService, kPrivate,
     TrustVerdict::kTrusted, ""},
    {"a lock that users may read", "O:SYD:(A;;FA;;;SY)(A;;FA;;;BA)(A;;FR;;;BU)", false, kService,
     kPrivate, TrustVerdict::kTighten, "(S-1-5-32-545) open it"},
    {"a lock users may only wait on", "O:SYD:P(A;;FA;;;SY)(A;;0x100000;;;BU)", false, kService,
     kPrivate, TrustVerdict::kTrusted, ""},
    {"the status as made", "O:SYD:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FR;;;BU)", false, kService,
     kReadable, TrustVerdict::kTrusted, ""},
    {"a log under C:\\ of Windows 7: authenticated users modify",
     "O:BAD:AI(A;ID;FA;;;BA)(A;ID;FA;;;SY)(A;ID;0x1301bf;;;AU)(A;ID;0x1200a9;;;BU)", false,
     kService, kReadable, TrustVerdict::kTighten, "(S-1-5-11) change it"},
    {"a status file a user made", "O:S-1-5-21-1-2-3-1001D:(A;;FA;;;S-1-5-21-1-2-3-1001)", false,
     kService, kReadable, TrustVerdict::kRefused, "another account"},
};

// Expectations rather than assertions are used, so one wrong row does not keep the rest from being
// checked.
TEST(FolderTrust, WindowsJudgeTable) {
  for (const WindowsCase& c : kWindowsCases) {
    const TrustJudgement j = JudgeWindowsObject(c.sddl, c.reparse_point, c.self, c.kind);
    // The verdicts are compared by name so that a failure prints words. One side is made a
    // std::string because two char pointers would be compared by address, not by text.
    EXPECT_EQ(TrustVerdictName(j.verdict), std::string(TrustVerdictName(c.verdict)))
        << c.what << ": " << c.sddl << " (" << j.reason << ")";
    // An empty reason_part is found at position 0 of any reason, so for trusted rows this check
    // proves nothing.
    EXPECT_NE(j.reason.find(c.reason_part), std::string::npos)
        << c.what << ": the reason \"" << j.reason << "\" lacks \"" << c.reason_part << "\"";
    // Closes that gap: a trusted object must come with no reason at all.
    if (c.verdict == TrustVerdict::kTrusted) {
      EXPECT_EQ(j.reason, "") << c.what;
    }
  }
}

// Each descriptor made is what its own kind wants; judged as a kind that
// wants less open, it is found too open.
TEST(FolderTrust, WindowsDescriptorsAreWhatTheJudgeWants) {
  // `made` picks the descriptor and `judged_as` the demands it is held against, so a row can cross
  // the two.
  struct Row {
    WindowsObjectKind made, judged_as;
    TrustVerdict verdict;
  };
  // The crossed rows show that the demands are upper limits. A private file's descriptor passes as
  // a readable one, since it grants users nothing. The other way round, users hold FR, 0x120089;
  // without the synchronize bit 0x20089 remains, which a private file may not grant.
  const Row rows[] = {
      {kFolder, kFolder, TrustVerdict::kTrusted},     {kPrivate, kPrivate, TrustVerdict::kTrusted},
      {kReadable, kReadable, TrustVerdict::kTrusted}, {kPrivate, kReadable, TrustVerdict::kTrusted},
      {kReadable, kPrivate, TrustVerdict::kTighten},
  };
  for (const Row& r : rows) {
    // Files are made by this process, which owns them: as SYSTEM, or as
    // Wine's one account.
    std::string sddl = WindowsDescriptorSddl(r.made);
    // rfind with position 0 tests for a prefix. The folder's text already begins with an owner;
    // the file texts do not, and without one the judge would refuse them for having no owner
    // before it looked at any entry.
    if (sddl.rfind("O:", 0) != 0) sddl = "O:SY" + sddl;
    EXPECT_EQ(JudgeWindowsObject(sddl, false, kService, r.judged_as).verdict, r.verdict) << sddl;
  }
}

// Parses each descriptor and compares it piece by piece with values written out as numbers. This
// catches a wrong entry that the judge would still accept, such as a missing OICI on the folder or
// a missing entry for Administrators.
TEST(FolderTrust, WindowsDescriptorsReadBack) {
  // The SID is in numeric form and the rights are a mask, as ParseSddl delivers them, not as the
  // descriptor spells them.
  struct Ace {
    const char* sid;
    const char* flags;
    uint32_t rights;
  };
  struct Row {
    WindowsObjectKind kind;
    const char* owner;
    std::vector<Ace> aces;
  };
  // The entries stand in the order of the descriptor's text, because they are compared by index.
  // FA must come back as 0x1f01ff and FR as 0x120089. An empty owner means that the text has no
  // owner section.
  const Row rows[] = {
      {kFolder,
       "S-1-5-32-544",
       {{"S-1-5-18", "OICI", 0x1f01ff},
        {"S-1-5-32-544", "OICI", 0x1f01ff},
        {"S-1-5-32-545", "OICI", 0x1200a9}}},
      {kPrivate, "", {{"S-1-5-18", "", 0x1f01ff}, {"S-1-5-32-544", "", 0x1f01ff}}},
      {kReadable,
       "",
       {{"S-1-5-18", "", 0x1f01ff},
        {"S-1-5-32-544", "", 0x1f01ff},
        {"S-1-5-32-545", "", 0x120089}}},
  };
  for (const Row& r : rows) {
    const std::string sddl = WindowsDescriptorSddl(r.kind);
    SddlParts parts;
    // An assertion, because after a failed parse `parts` may be only partly filled and the checks
    // below would say nothing useful.
    ASSERT_TRUE(ParseSddl(sddl, &parts)) << sddl;
    EXPECT_EQ(parts.owner, r.owner) << sddl;
    EXPECT_TRUE(parts.has_dacl) << sddl;
    // Holds for the file kinds too, although the judge asks for a protected DACL only on the state
    // folder.
    EXPECT_TRUE(parts.dacl_protected) << sddl;
    // Also an assertion: the loop below indexes both lists by the expected size and would run past
    // a shorter `parts.aces`.
    ASSERT_EQ(parts.aces.size(), r.aces.size()) << sddl;
    for (size_t i = 0; i < r.aces.size(); ++i) {
      EXPECT_EQ(parts.aces[i].type, "A") << sddl;
      EXPECT_EQ(parts.aces[i].sid, r.aces[i].sid) << sddl;
      EXPECT_EQ(parts.aces[i].flags, r.aces[i].flags) << sddl;
      EXPECT_EQ(parts.aces[i].rights, r.aces[i].rights) << sddl;
    }
  }
}

// The object is a plain value filled in by the table, so links, devices and files of other
// accounts can be judged without making them or running as root.
struct PosixCase {
  const char* what;
  PosixObject object;
  uint32_t self;
  PosixObjectKind kind;
  TrustVerdict verdict;
  const char* reason_part;
};

// These names differ from the Windows ones above, where kFolder is already taken in this
// namespace. The types differ as well, so a Windows kind put in a Linux row does not compile.
constexpr PosixType kFile = PosixType::kFile;
constexpr PosixType kDir = PosixType::kFolder;
constexpr PosixObjectKind kPFolder = PosixObjectKind::kFolder;
constexpr PosixObjectKind kPReadable = PosixObjectKind::kUserReadableFile;
constexpr PosixObjectKind kPPrivate = PosixObjectKind::kPrivateFile;

// Modes are octal, and the verdict depends on the bits left after those allowed are removed: 01777
// against 0755 leaves 01022, 0666 against 0644 leaves 022, and 0700 against 0755 leaves nothing.
// The link's 0777 would also be too much, but its type is tested first, so it is refused and not
// tightened. The folder of uid 1000 is trusted only because `self` is 1000 too.
const PosixCase kPosixCases[] = {
    {"root's folder 0755", {kDir, 0, 0755}, 0, kPFolder, TrustVerdict::kTrusted, ""},
    {"root's folder 0700", {kDir, 0, 0700}, 0, kPFolder, TrustVerdict::kTrusted, ""},
    {"a folder the group may write",
     {kDir, 0, 0775},
     0,
     kPFolder,
     TrustVerdict::kTighten,
     "mode 0775, more than 0755"},
    {"a folder like /tmp", {kDir, 0, 01777}, 0, kPFolder, TrustVerdict::kTighten, "01777"},
    {"a set-group-id folder", {kDir, 0, 02755}, 0, kPFolder, TrustVerdict::kTighten, "02755"},
    {"a folder of nobody's", {kDir, 65534, 0755}, 0, kPFolder, TrustVerdict::kRefused, "uid 65534"},
    {"a folder of the account running the tests",
     {kDir, 1000, 0755},
     1000,
     kPFolder,
     TrustVerdict::kTrusted,
     ""},
    {"a link where the folder belongs",
     {PosixType::kLink, 0, 0777},
     0,
     kPFolder,
     TrustVerdict::kRefused,
     "symbolic link"},
    {"a file where the folder belongs",
     {kFile, 0, 0644},
     0,
     kPFolder,
     TrustVerdict::kRefused,
     "not a folder"},
    {"root's status file", {kFile, 0, 0644}, 0, kPReadable, TrustVerdict::kTrusted, ""},
    {"a status file others may write",
     {kFile, 0, 0666},
     0,
     kPReadable,
     TrustVerdict::kTighten,
     "0666"},
    {"a history of nobody's",
     {kFile, 65534, 0644},
     0,
     kPReadable,
     TrustVerdict::kRefused,
     "another account"},
    {"a FIFO where a file belongs",
     {PosixType::kOther, 0, 0644},
     0,
     kPReadable,
     TrustVerdict::kRefused,
     "not a plain file"},
    {"a folder where a file belongs",
     {kDir, 0, 0755},
     0,
     kPReadable,
     TrustVerdict::kRefused,
     "not a plain file"},
    {"the lock as made", {kFile, 0, 0600}, 0, kPPrivate, TrustVerdict::kTrusted, ""},
    {"a lock others may read",
     {kFile, 0, 0644},
     0,
     kPPrivate,
     TrustVerdict::kTighten,
     "0644, more than 0600"},
    {"a lock of nobody's", {kFile, 65534, 0600}, 0, kPPrivate, TrustVerdict::kRefused, "uid 65534"},
};

TEST(FolderTrust, PosixJudgeTable) {
  for (const PosixCase& c : kPosixCases) {
    const TrustJudgement j = JudgePosixObject(c.object, c.self, c.kind);
    // As in the Windows table, std::string on one side makes this a comparison of text.
    EXPECT_EQ(TrustVerdictName(j.verdict), std::string(TrustVerdictName(c.verdict)))
        << c.what << " (" << j.reason << ")";
    // The quoted parts include the mode or uid where the reason has one, so the number formatting
    // is checked along with the wording.
    EXPECT_NE(j.reason.find(c.reason_part), std::string::npos)
        << c.what << ": the reason \"" << j.reason << "\" lacks \"" << c.reason_part << "\"";
  }
  // What each kind is made with is what the judge wants of it.
  for (PosixObjectKind kind : {kPFolder, kPReadable, kPPrivate}) {
    // The type has to follow the kind: a plain file judged as a folder would be refused before its
    // mode was looked at. Uid 0 with self 0 keeps the owner out of the question.
    const PosixObject made{kind == kPFolder ? kDir : kFile, 0, PosixModeOf(kind)};
    EXPECT_EQ(JudgePosixObject(made, 0, kind).verdict, TrustVerdict::kTrusted);
  }
}

// Whose a refused thing is, told apart from what it is: only another
// account's things are moved out of a folder of the service's own.
TEST(FolderTrust, ForeignOwnerIsToldApartFromWhatIsRefused) {
  // Only the owner matters in this text. It serves for the junction and for the plain file alike,
  // the reparse argument making the difference, so both rows must report a foreign owner.
  const char* user_link = "O:S-1-5-21-1-2-3-1001D:P(A;;FA;;;SY)";
  const char* admin_link = "O:BAD:P(A;;FA;;;SY)";
  // The judgement is stored in the row, already made, so results of the Windows and the Linux
  // judge can share one table and one loop.
  struct Row {
    const char* what;
    TrustJudgement judged;
    TrustVerdict verdict;
    bool foreign;
  };
  // Rows that differ only in owner get the same verdict and are told apart by `foreign` alone. In
  // O:BAD:( the owner is read before the unclosed entry fails, yet the result is foreign, because
  // a text that cannot be read proves no owner. The row that is too open gives everyone FA but
  // belongs to SYSTEM, so it is tightened and not foreign.
  const Row rows[] = {
      {"a user's junction", JudgeWindowsObject(user_link, true, kService, kReadable),
       TrustVerdict::kRefused, true},
      {"an administrator's junction", JudgeWindowsObject(admin_link, true, kService, kReadable),
       TrustVerdict::kRefused, false},
      {"a user's file", JudgeWindowsObject(user_link, false, kService, kReadable),
       TrustVerdict::kRefused, true},
      {"permissions that cannot be read", JudgeWindowsObject("O:BAD:(", false, kService, kReadable),
       TrustVerdict::kRefused, true},
      {"ours, too open", JudgeWindowsObject("O:SYD:(A;;FA;;;WD)", false, kService, kReadable),
       TrustVerdict::kTighten, false},
      {"nobody's link", JudgePosixObject({PosixType::kLink, 65534, 0777}, 0, kPReadable),
       TrustVerdict::kRefused, true},
      {"root's link", JudgePosixObject({PosixType::kLink, 0, 0777}, 0, kPReadable),
       TrustVerdict::kRefused, false},
      {"root's FIFO", JudgePosixObject({PosixType::kOther, 0, 0644}, 0, kPReadable),
       TrustVerdict::kRefused, false},
      {"nobody's file", JudgePosixObject({kFile, 65534, 0644}, 0, kPReadable),
       TrustVerdict::kRefused, true},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(r.judged.verdict, r.verdict) << r.what << " (" << r.judged.reason << ")";
    // Checked apart from the verdict, since a refusal by itself does not say whose the object is.
    EXPECT_EQ(r.judged.foreign, r.foreign) << r.what << " (" << r.judged.reason << ")";
  }
}

}  // namespace
}  // namespace vyr
