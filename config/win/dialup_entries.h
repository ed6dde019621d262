// The names of the dial-up entries of the system's default phone book, read
// with RasEnumEntriesW of the remote-access library, loaded at run time (a
// system without it has no entries).
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace vyr::win {

/// The entry names in the order the system returns them (UTF-8). When the
/// buffer for the entries cannot be had, `out_of_memory` is called (the
/// window says "Не получилось выделить память") and the list is empty.
/// `library` is the remote-access library's file in the system folder.
std::vector<std::string> DialUpEntries(const std::function<void()>& out_of_memory,
                                       const char* library = "rasapi32.dll");

}  // namespace vyr::win
