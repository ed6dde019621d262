// What the service's log needs of the system: the file it appends lines
// to, the time stamp and the form of a line, and standard error as a copy
// that never blocks. The log's rules (its writer thread, rotation, what is
// kept and what is lost) live above, in the service.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/os_handle.h"

namespace vyr {

/// The local date and time now, as the system shows them to its user:
/// on Linux the locale's date and time ("%x %X"), on Windows the short
/// date and the long time of the user's default locale, a blank between.
std::string LocalTimeStamp();

/// The local date and time of `unix_seconds` (seconds since 1970 UTC) as
/// "YYYY-MM-DD hh:mm:ss", the same on both systems.
std::string LocalTimeText(int64_t unix_seconds);

/// One line of a text file of the system: `stamp`, " - ", `message` (UTF-8)
/// and the line end; on Windows in the ANSI code page and ended by CR LF,
/// on Linux as given and ended by LF. Never split, whatever its length.
std::string LogLineText(std::string_view stamp, std::string_view message);

/// A log file open for appending whole lines.
class LogFileHandle {
 public:
  LogFileHandle() = default;
  ~LogFileHandle() { Close(); }
  LogFileHandle(const LogFileHandle&) = delete;
  LogFileHandle& operator=(const LogFileHandle&) = delete;

  enum class OpenResult {
    kOpened,
    /// A missing folder, no access: worth trying again later.
    kUnavailable,
    /// The last name is a symbolic link (or another kind of reparse point),
    /// or the way to it goes through one.
    kLink,
    /// Something other than a regular file: a folder, a FIFO, a device.
    kNotRegular,
  };

  /// Opens `path` for appending, creating it, without following a link at
  /// its last name and without blocking on what is not a regular file. On
  /// kUnavailable `why`, when given, gets the system's reason.
  OpenResult Open(const std::string& path, std::string* why = nullptr);
  void Close();
  bool IsOpen() const { return handle_ != kNoOsHandle; }

  /// The open file's size in bytes; false when it cannot be had.
  bool Size(int64_t* size) const;

  enum class WriteResult { kWritten, kFailed, kDiskFull };

  /// Appends `text` whole or not at all: a piece written before a failure
  /// is cut off again (where that fails too, a line end closes it, so that
  /// the next line starts clean).
  WriteResult AppendWhole(std::string_view text);

  /// Empties the open file; false when it could not be done.
  bool Truncate();

  /// False when `path` names another file than the open one, or none (the
  /// log was deleted or moved away); true when it cannot be told.
  bool IsNamedBy(const std::string& path) const;

 private:
  OsHandle handle_ = kNoOsHandle;
};

/// Deletes the file at `path`, reached without a link on the way; false
/// when it could not be deleted (also when there was none).
bool DeleteFileAt(const std::string& path);

/// Gives the file at `from` the name `to`, replacing a file there, both
/// reached without a link on the way; false when it failed.
bool RenameFileAt(const std::string& from, const std::string& to);

/// Standard error as a copy of the log that never blocks: what the reader
/// does not take is dropped and counted, a line begun is finished first.
/// On Linux a socket (the journal's stream), pipe or terminal; on Windows a
/// console or a file (a service has none: nothing is copied then).
class StderrMirror {
 public:
  /// Takes standard error as it is now.
  void Setup();
  /// Copies one line (already ended).
  void Write(const std::string& line);

 private:
  intptr_t Put(const std::string& text);

  OsHandle handle_ = kNoOsHandle;
  bool socket_ = false;
  bool owned_ = false;
  uint64_t dropped_ = 0;
  std::string rest_;
};

}  // namespace vyr
