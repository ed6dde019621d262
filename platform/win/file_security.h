// Windows: the security of the files and folders the service and the tools
// make, and the look at what an opened file really is.
#pragma once

#include <windows.h>

#include <string>

#include "platform/folder_trust.h"

namespace vyr {

/// A security descriptor made from SDDL text, with the attributes that give
/// it to a created object; freed when it goes.
class SecurityDescriptor {
 public:
  explicit SecurityDescriptor(const std::string& sddl);
  explicit SecurityDescriptor(WindowsObjectKind kind)
      : SecurityDescriptor(WindowsDescriptorSddl(kind)) {}
  ~SecurityDescriptor();
  SecurityDescriptor(const SecurityDescriptor&) = delete;
  SecurityDescriptor& operator=(const SecurityDescriptor&) = delete;

  /// False when the text could not be converted.
  bool valid() const { return descriptor_ != nullptr; }
  PSECURITY_DESCRIPTOR get() const { return descriptor_; }
  /// For CreateFileW and CreateDirectoryW: not inheritable by children of
  /// this process. Null when not valid: such an object is not made (the
  /// caller's call then fails as with no access).
  SECURITY_ATTRIBUTES* attributes();

 private:
  PSECURITY_DESCRIPTOR descriptor_ = nullptr;
  SECURITY_ATTRIBUTES attributes_{};
};

/// The SID of the account this process runs as, in its numeric text form;
/// empty when it cannot be read.
std::string ProcessAccountSid();

/// The owner and DACL of the open object `handle` as SDDL text; false when
/// they cannot be read.
bool ReadObjectSddl(HANDLE handle, std::string* sddl);

/// True when the open file `handle` is the one at `path` reached without a
/// link: its final path (no link, junction or mount point resolved on the
/// way) is `path` made full. False, with what it is instead in *why.
bool OpenedAsNamed(HANDLE handle, const std::string& path, std::string* why);

/// The folder that `path` lies in, opened so that it cannot be moved,
/// deleted or replaced (by a junction) while the handle is held, and checked
/// to be reached without a link. Not valid, with the reason in *why, when it
/// cannot be opened or is reached through a link.
HANDLE HoldFolderOf(const std::string& path, std::string* why);

}  // namespace vyr
