// Linux: reaching a folder the way a program with root's rights must when
// others may own a folder on the way: one name at a time, following no
// symbolic link.
#pragma once

#include <string>

namespace vyr {

/// An O_PATH descriptor of the folder `dir` (relative to the current
/// folder when not absolute), reached one name at a time without following
/// a symbolic link; -1 with errno when it cannot be (ELOOP or ENOTDIR: a
/// link, or no folder, on the way). The caller closes it.
int OpenFolderNoFollow(const std::string& dir);

/// The last name of `path` (what follows its last '/').
std::string LastName(const std::string& path);

}  // namespace vyr
